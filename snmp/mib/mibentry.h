#pragma once
// One registered object of the agent's MIB: a scalar or a table. The engine
// hands it the requests of one PDU that fall under its registration OID; the
// entry answers in terms of instance sub-identifiers below that OID, so the
// MIB classes know nothing of the SNMP library underneath.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "snmp/mib/mibvalue.h"
#include "snmp/mib/oid.h"

namespace vorn {

enum class MibAccess { kReadOnly = 1, kReadWrite = 2 };

// The SNMP error statuses the MIB answers with.
enum SnmpStatus : int {
    kNoError = 0,
    kBadValue = 3,
    kGenErr = 5,
    kWrongType = 7,
    kWrongValue = 10,
    kNoCreation = 11,
    kNotWritable = 17,
};

// Identifies one received request PDU, so that an entry reached several
// times while one PDU is served (GETBULK, several varbinds) refreshes once.
using PduId = long;

// One varbind of a SET: the instance under the entry, the written value and
// the status the entry answers for it.
struct MibWrite {
    Oid instance;
    MibValue value;
    int status = kNoError;
};

// Thrown out of an entry when a request cannot be served at all and the
// cause has been logged already: the engine answers genErr for the whole
// request and logs nothing more.
class RequestFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MibEntry {
public:
    explicit MibEntry(Oid registration) : registration_(std::move(registration)) {}
    virtual ~MibEntry() = default;
    MibEntry(const MibEntry&) = delete;
    MibEntry& operator=(const MibEntry&) = delete;

    const Oid& Registration() const { return registration_; }
    // Whether SETs may reach the entry at all.
    virtual bool Writable() const = 0;

    // A condition of the entry's answers, looked at before and after the
    // entry serves a request: it throws RequestFailed when the entry cannot
    // answer at all (values that come from helmd while the session is lost).
    void SetPrecondition(std::function<void()> precondition) { precondition_ = std::move(precondition); }
    void CheckPrecondition() const {
        if (precondition_) precondition_();
    }

    // Called once for every PDU that reaches the entry (a read, or the first
    // phase of a write), before its varbinds are served.
    virtual void BeginRequest(PduId) {}
    // The value of an instance; none when there is no such instance.
    virtual std::optional<MibValue> Get(const Oid& instance) = 0;
    // The first instance after `after` (or equal to it when `inclusive`)
    // with its value; none when the entry has nothing further.
    virtual std::optional<std::pair<Oid, MibValue>> GetNext(const Oid& after, bool inclusive) = 0;
    // The checks of a write before anything is changed: the instance exists,
    // may be written and takes a value of this type.
    virtual int CheckWrite(const Oid& instance, const MibValue& value) = 0;
    // Applies the checked writes of one PDU, in varbind order, setting each
    // one's status; the first failure stops the rest.
    virtual void Write(std::vector<MibWrite>& writes) = 0;

private:
    Oid registration_;
    std::function<void()> precondition_;
};

// Inside a catch block: one log line for a failed getter, setter or table
// refresh, by the kind of exception in flight: an error triple at warning
// with its own source and "<details>: <where>"; any std::exception at error
// with its text; anything else at error with `unknownText`. Never throws.
void LogMibFailure(const char* unknownText) noexcept;

// Inside a catch block: the log line of a failed setter: any std::exception
// at error with its text, anything else (a refused command included) at
// error as "unknown error". Never throws.
void LogSetterFailure() noexcept;

// Inside a catch block: logs any std::exception at error priority with its
// text and anything else (an error triple of a refused command) not at all.
void LogStandardFailure(int priority) noexcept;

// Inside a catch block, for a write whose command could not be built or
// sent: logs a standard exception at warning and answers wrongValue for a
// value that is no number, badValue for anything else (a refused command).
int RefusedWriteStatus() noexcept;

// Inside a catch block: true when the exception in flight is a text that is
// no number (the std::invalid_argument or std::out_of_range of stoll/stod).
bool IsParseFailure() noexcept;

}  // namespace vorn
