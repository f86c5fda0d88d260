#pragma once
// Element, bin and pipeline wrappers. Each wrapper owns its element's place in
// the parent bin: it adds the element when built and takes it out, in the NULL
// state, when destroyed, together with the pad wrappers it handed out.

#include <memory>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "common/gstreamer/gstreamer_pad.h"

class GstreamerElement {
public:
    // Builds the element from a launch description and adds it to `parent`.
    // Raises the error triple with GST_CREATE or GST_ADD.
    GstreamerElement(const std::string& description, GstElement* parent);
    virtual ~GstreamerElement();
    GstreamerElement(const GstreamerElement&) = delete;
    GstreamerElement& operator=(const GstreamerElement&) = delete;

    // Changes the state; an asynchronous change is waited for at most 1 s.
    bool SetState(GstState state);

    GstreamerPad* FindPad(const std::string& name) const;
    // The kept wrapper of that name or a new one; null when there is no such pad.
    GstreamerPad* GetStaticPad(const std::string& name);
    // The kept wrapper of that name or a newly requested pad; throws on failure.
    GstreamerPad* GetRequestPad(const std::string& templateName, const std::string& name);
    void RemovePad(GstreamerPad* pad);
    void RemovePad(const std::string& name);
    std::vector<std::string> GetPadNames() const;

    GstElement* GetElement() const { return element_; }
    GstElement* GetParent() const { return parent_; }
    void SetElement(GstElement* element) { element_ = element; }
    void SetParent(GstElement* parent) { parent_ = parent; }

protected:
    GstreamerElement() = default;
    void DestroyPads() { pads_.clear(); }

    GstElement* parent_ = nullptr;   // not owned
    GstElement* element_ = nullptr;  // the reference the parent bin holds

private:
    std::vector<std::unique_ptr<GstreamerPad>> pads_;
};

// A new bin in `parent` that takes over the elements of `children`, and gives
// them back to the parent when it goes. Destroy it before its children.
class BinElement : public GstreamerElement {
public:
    BinElement(const std::string& name, GstElement* parent, const std::vector<GstreamerElement*>& children);
    ~BinElement() override;

private:
    std::vector<GstreamerElement*> children_;  // not owned
};

// A top-level pipeline running on the monotonic system clock.
class PipelineElement : public GstreamerElement {
public:
    explicit PipelineElement(const std::string& name);
    ~PipelineElement() override;
};
