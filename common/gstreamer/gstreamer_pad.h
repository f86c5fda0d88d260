#pragma once
// Pad wrappers: a pad's reference, its probe and, for a request pad, its
// release are tied to the wrapper's lifetime.

#include <memory>
#include <string>

#include <gst/gst.h>

// One installed probe, removed when the record goes.
class PadProbe {
public:
    PadProbe(GstPad* pad, GstPadProbeType mask, GstPadProbeCallback callback, gpointer userData);
    ~PadProbe();
    PadProbe(const PadProbe&) = delete;
    PadProbe& operator=(const PadProbe&) = delete;

private:
    GstPad* pad_;
    gulong id_;
};

class GstreamerPad {
public:
    GstreamerPad(GstElement* element, const std::string& name);
    virtual ~GstreamerPad();
    GstreamerPad(const GstreamerPad&) = delete;
    GstreamerPad& operator=(const GstreamerPad&) = delete;

    // Installs a new probe; only once it is in place is the previous one removed.
    void AddProbe(GstPadProbeType mask, GstPadProbeCallback callback, gpointer userData);
    void RemoveProbe();

    GstPad* GetPad() const { return pad_; }
    GstElement* GetElement() const { return element_; }
    const std::string& GetName() const { return name_; }

protected:
    void SetPad(GstPad* pad) { pad_ = pad; }

    GstPad* pad_ = nullptr;  // one owned reference, set by the derived wrappers
    GstElement* element_;    // not owned

private:
    std::unique_ptr<PadProbe> probe_;
    std::string name_;
};

// An always pad of the element.
class GstreamerStaticPad : public GstreamerPad {
public:
    GstreamerStaticPad(GstElement* element, const std::string& name);
    ~GstreamerStaticPad() override;
};

// A request pad of the element, released when the wrapper goes.
class GstreamerDynamicPad : public GstreamerPad {
public:
    GstreamerDynamicPad(GstElement* element, const std::string& templateName, const std::string& name);
    ~GstreamerDynamicPad() override;
};

// Probe callbacks. StreamStartProbe and EosDropProbe take a std::promise<void>*
// as user data; RebaseTimestampsProbe a RebaseTimestamps*.
GstPadProbeReturn StreamStartProbe(GstPad* pad, GstPadProbeInfo* info, gpointer userData);
GstPadProbeReturn EosDropProbe(GstPad* pad, GstPadProbeInfo* info, gpointer userData);
GstPadProbeReturn DropProbe(GstPad* pad, GstPadProbeInfo* info, gpointer userData);

struct RebaseTimestamps {
    GstClockTime ptsBase = GST_CLOCK_TIME_NONE;
    GstClockTime dtsBase = GST_CLOCK_TIME_NONE;
};
GstPadProbeReturn RebaseTimestampsProbe(GstPad* pad, GstPadProbeInfo* info, gpointer userData);
