#pragma once
// The SNMP protocol engine of the agent: net-snmp's agent library, with the
// MIB entries registered as handlers. It listens on the configured
// transport, answers only the configured communities (writes only with the
// write community), serves the snmp group, SNMP-TARGET-MIB and
// SNMP-NOTIFICATION-MIB besides the registered entries, and sends the
// coldStart notification.
//
// net-snmp keeps global state: one engine exists at a time, and every call
// on it but Wake() is made from the one thread that created it.

#include <chrono>
#include <string>

#include "common/devices/unique_fd.h"

namespace vorn {

// An event another thread sets to cut a Poll short.
class WakeEvent {
public:
    WakeEvent();
    void Set() noexcept;
    void Clear() noexcept;
    int Fd() const { return fd_.Get(); }

private:
    UniqueFd fd_;
};

class MibEntry;

struct SnmpEngineSettings {
    std::string listen;          // a net-snmp transport, for example "udp:0.0.0.0:161"
    std::string readCommunity;   // reads
    std::string writeCommunity;  // reads and writes
    std::string trapSink;        // where notifications go besides the target MIB; "" for nowhere
};

class SnmpEngine {
public:
    // Opens the transport; std::runtime_error when it cannot.
    explicit SnmpEngine(const SnmpEngineSettings& settings);
    ~SnmpEngine();
    SnmpEngine(const SnmpEngine&) = delete;
    SnmpEngine& operator=(const SnmpEngine&) = delete;

    // Serves the entry's subtree from now on; the entry must outlive the engine.
    void Register(MibEntry& entry);
    void SendColdStart();
    // Waits at most `timeout` for requests (or the wake event) and serves
    // those that came.
    void Poll(std::chrono::milliseconds timeout, WakeEvent& wake);

    // The community check, called by the library for every request.
    bool AdmitsCommunity(const unsigned char* community, size_t length, bool write) const;

private:
    SnmpEngineSettings settings_;
};

}  // namespace vorn
