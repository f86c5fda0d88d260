#pragma once
// One status LED of the Linux LED class (a sysfs directory with "brightness",
// "trigger", "delay_on" and "delay_off"), driven in four modes. The object
// remembers the mode it set, so setting the same mode again writes nothing.
// No lock: the owner serialises the calls on one object.

#include <string>

// Modes of ledDevice::SetMode; any other value is handled as off and stored.
constexpr int kLedOff = 1;
constexpr int kLedOn = 2;
constexpr int kLedBlink = 3;      // timer trigger with the process-wide blink delay
constexpr int kLedBlinkOneHz = 4; // the platform kernel's "onehz" trigger

class ledDevice {
public:
    // `directory` is the LED's sysfs directory (see LedDirectory()); a new
    // object is dark with mode 0, so the first SetMode always writes.
    explicit ledDevice(std::string directory);

    // 0 when the LED is in the mode afterwards (set now or already); -1 when
    // it is missing or a write failed, the stored state then unchanged.
    int SetMode(int mode);
    // Off when lit, else on.
    int Toggle();
    // Whether "/brightness" can be opened for writing.
    bool Exists() const;
    // Whether directory + attribute ("/name") can be opened for writing.
    bool CanWrite(const std::string& attribute) const;
    // Replaces the attribute's content with value (no line feed): 0, or -1
    // when the file cannot be opened or the kernel refuses the value.
    int WriteAttribute(const std::string& attribute, const std::string& value) const;

    const std::string& Directory() const { return directory_; }
    bool IsLit() const { return lit_; }
    int Mode() const { return mode_; }

private:
    std::string directory_;
    bool lit_ = false;
    int mode_ = 0;
};

// Sets the blink delay of mode 3 in milliseconds, for every LED of the
// process ("1000" until called).
void SetLedBlinkDelay(unsigned milliseconds);
