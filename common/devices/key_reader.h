#pragma once
// The board's three front-panel keys, read from the input device
// /dev/input/event0 and kept as a small table of key states with a
// "changed" flag per key that the owner collects.

#include <poll.h>

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/unique_fd.h"

struct KeyState {
    int index = 0;       // position in the owner's list of key names; 3 = not reported
    int lastValue = 0;   // last event value: 0 released, 1 pressed, 2 autorepeat or down at start
    int state = 0;       // 1 down, 0 up, as of the last press or release
    bool changed = false;
};

// Registered key codes: KEY_F2 (index 0), KEY_F3 (index 1), KEY_F1 (index 2).
constexpr int kKeyCsCode = 60;
constexpr int kKeyDoorCode = 61;
constexpr int kKeyDefCode = 59;

// Thread-safe: one thread polls while another reads the table and sets
// indexes.
class KeyReader {
public:
    // Opens the device (non-blocking), learns which keys are already down and
    // asks for autorepeat after 500 ms every 100 ms. Raises nothing: without
    // the device every poll reports nothing and every key stays up.
    KeyReader();
    KeyReader(const KeyReader&) = delete;
    KeyReader& operator=(const KeyReader&) = delete;

    // Waits at most timeoutMs for input and takes in one event; the number of
    // key events taken in, 0 when none arrived in time.
    int Poll(int timeoutMs);
    // The same, returning 0 at once as well when `wakeFd` becomes readable
    // (it is not read: a stop stays noticed).
    int Poll(int timeoutMs, int wakeFd);
    // Reads up to `count` events and applies those of registered keys; the
    // number applied.
    int ReadEvents(int count);

    // {59, 60, 61}.
    std::vector<int> GetKeyCodes() const;
    // Stores newFlag as the key's changed flag and returns the previous one;
    // false and nothing stored for a code that is not registered.
    bool ExchangeChanged(int code, bool newFlag);
    // A copy of the key's state; nothing for a code that is not registered.
    std::optional<KeyState> GetKeyState(int code) const;
    // Sets the key's index; false for a code that is not registered.
    bool SetKeyIndex(int code, int index);

private:
    void Open();

    mutable std::mutex mutex_;
    std::map<int, KeyState> keys_;
    UniqueFd device_;
};
