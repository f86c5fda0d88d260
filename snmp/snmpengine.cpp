/*
 * Runs net-snmp as a master agent without the host's net-snmp set-up. The constructor configures
 * the library, installs the community checks and opens the ports. Register attaches each MibEntry
 * to its OID with ServeEntry as its handler. ServeEntry maps GET, GETNEXT and the SET phases onto
 * the entry's Get, GetNext, CheckWrite and Write. Poll runs one select round over the library's
 * sockets and a wake eventfd. Only one engine may exist at a time, since the library's state is
 * global.
 */
#include "snmp/snmpengine.h"

#include <sys/eventfd.h>
#include <sys/select.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

// net-snmp's headers come last: they define many macros of their own.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/agent_callbacks.h>

#include "common/errors.h"
#include "common/logging.h"
#include "snmp/mib/mibentry.h"

// The standard modules of libnetsnmpmibs this agent serves; their headers
// are not installed.
extern "C" {
void init_snmp_mib(void);
void init_snmpTargetAddrEntry(void);
void init_snmpTargetParamsEntry(void);
void init_snmpNotifyTable(void);
void init_snmpNotifyFilterProfileTable(void);
void init_snmpNotifyFilterTable(void);
}

namespace vorn {

namespace {

constexpr const char* kAppName = "agentd";
constexpr int kMasterAgentRole = 0;  // the role value of a master agent (snmpd.h is not installed)
// Set by the constructor and cleared by the destructor; the library keeps one global agent state.
std::atomic<bool> engineExists{false};
// The three points where the library asks for a view check: once per PDU, per varbind, and per
// subtree during walks.
constexpr int kAccessChecks[] = {SNMPD_CALLBACK_ACM_CHECK_INITIAL, SNMPD_CALLBACK_ACM_CHECK,
                                 SNMPD_CALLBACK_ACM_CHECK_SUBTREE};

// net-snmp's own errors, at their priority; its warnings (among them one
// about access control, which this agent does itself) and chatter are dropped.
int LogLibraryLine(int, int, void* serverArgument, void*) {
    const auto* message = static_cast<const snmp_log_message*>(serverArgument);
    // syslog priorities grow as severity falls, so anything less severe than LOG_ERR (warnings,
    // notices, debug) is dropped.
    if (message == nullptr || message->msg == nullptr || message->priority > LOG_ERR) return 0;
    std::string text = message->msg;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    LogEvent(message->priority, SOURCE_SNMP, SOCKET_INIT, text);
    return 0;
}

// The view checks of the library, answered from the communities: a request
// with an unknown community is dropped, a write with the read community is
// refused. Registered last, so that its verdict is the one that counts.
int CheckAccess(int, int minorId, void* serverArgument, void* clientArgument) {
    auto* view = static_cast<view_parameters*>(serverArgument);
    const auto* engine = static_cast<const SnmpEngine*>(clientArgument);
    const netsnmp_pdu* pdu = view->pdu;
    // Only community-based versions are admitted; SNMPv3 PDUs get VACM_NOSECNAME and are dropped.
    const bool communityBased = pdu->version == SNMP_VERSION_1 || pdu->version == SNMP_VERSION_2c;
    // The initial and subtree checks of a SET are judged as reads, so a read community passes them
    // and is refused only at the per-varbind check.
    const bool write = pdu->command == SNMP_MSG_SET && minorId == SNMPD_CALLBACK_ACM_CHECK;
    view->errorcode = VACM_SUCCESS;
    if (!communityBased) {
        view->errorcode = VACM_NOSECNAME;
    } else if (!engine->AdmitsCommunity(pdu->community, pdu->community_len, false)) {
        view->errorcode = VACM_NOSECNAME;
        // The bad community is counted once per PDU, at the initial check, not again for every
        // varbind.
        if (minorId == SNMPD_CALLBACK_ACM_CHECK_INITIAL) snmp_increment_statistic(STAT_SNMPINBADCOMMUNITYNAMES);
    } else if (write && !engine->AdmitsCommunity(pdu->community, pdu->community_len, true)) {
        view->errorcode = VACM_NOACCESS;
        snmp_increment_statistic(STAT_SNMPINBADCOMMUNITYUSES);
    }
    // The verdict travels in view->errorcode; the return value only reports that the callback ran.
    return SNMPERR_SUCCESS;
}

Oid OidOf(const oid* name, size_t length) {
    Oid result;
    result.reserve(length);
    // Each net-snmp sub-identifier is narrowed to 32 bits.
    for (size_t i = 0; i < length; ++i) result.push_back(static_cast<std::uint32_t>(name[i]));
    return result;
}

std::vector<oid> NetOid(const Oid& value) { return std::vector<oid>(value.begin(), value.end()); }

void SetValue(netsnmp_variable_list* variable, const MibValue& value) {
    if (!value.IsInteger()) {
        const std::string& bytes = value.GetOctets();
        snmp_set_var_typed_value(variable, ASN_OCTET_STR, bytes.data(), bytes.size());
        return;
    }
    // Out-of-range integers are clamped by GetInteger32 and passed as a long, the size net-snmp
    // takes for ASN_INTEGER.
    const long integer = value.GetInteger32();
    snmp_set_var_typed_value(variable, ASN_INTEGER, &integer, sizeof(integer));
}

// The written value, or the status that refuses it.
int WrittenValue(const netsnmp_variable_list* variable, MibValue& value) {
    switch (variable->type) {
        case ASN_INTEGER:
            value = MibValue::Integer(*variable->val.integer);
            return kNoError;
        case ASN_COUNTER64: {
            // The two 32-bit halves are joined: high 1, low 5 gives 4294967301.
            const unsigned long long wide = (static_cast<unsigned long long>(variable->val.counter64->high) << 32) |
                                            (variable->val.counter64->low & 0xFFFFFFFFULL);
            // Counter64 values above LLONG_MAX cannot be held by MibValue and are refused.
            if (wide > static_cast<unsigned long long>(LLONG_MAX)) return kWrongValue;
            value = MibValue::Integer(static_cast<long long>(wide));
            return kNoError;
        }
        case ASN_OCTET_STR:
            // val_len bytes are copied as they are, zero bytes included.
            value = MibValue::Octets(std::string(reinterpret_cast<const char*>(variable->val.string), variable->val_len));
            return kNoError;
        default:
            // Any other type, such as Unsigned32, Gauge32 or IpAddress, is refused as wrongType.
            return kWrongType;
    }
}

// Where a requested OID stands relative to an entry's subtree.
struct Position {
    enum { kBefore, kInside, kAfter } where;
    Oid instance;
};

Position PositionOf(const netsnmp_variable_list* variable, const Oid& base) {
    const Oid name = OidOf(variable->name, variable->name_length);
    // The instance is the part after the base: base ...32473.7.3 and name ...32473.7.3.1.2 give
    // {1, 2}.
    if (StartsWith(name, base)) return {Position::kInside, Oid(name.begin() + static_cast<long>(base.size()), name.end())};
    // Lexicographic vector comparison: a name that is a proper prefix of the base, such as
    // 1.3.6.1.4.1, counts as before it.
    return {name < base ? Position::kBefore : Position::kAfter, {}};
}

void ServeGet(MibEntry& entry, netsnmp_agent_request_info* info, netsnmp_request_info* requests) {
    for (netsnmp_request_info* request = requests; request != nullptr; request = request->next) {
        // Varbinds already answered by another handler are skipped.
        if (request->processed) continue;
        const Position position = PositionOf(request->requestvb, entry.Registration());
        // A name outside the subtree, or an instance the entry lacks, gets noSuchInstance.
        const auto value = position.where == Position::kInside ? entry.Get(position.instance) : std::nullopt;
        if (value) {
            SetValue(request->requestvb, *value);
        } else {
            netsnmp_set_request_error(info, request, SNMP_NOSUCHINSTANCE);
        }
    }
}

void ServeGetNext(MibEntry& entry, netsnmp_request_info* requests) {
    const Oid& base = entry.Registration();
    for (netsnmp_request_info* request = requests; request != nullptr; request = request->next) {
        if (request->processed) continue;
        const Position position = PositionOf(request->requestvb, base);
        if (position.where == Position::kAfter) continue;  // left for the next subtree
        // A name before the subtree has an empty instance and asks for the entry's very first
        // instance, so it must be inclusive.
        const bool inclusive = position.where == Position::kBefore || request->inclusive != 0;
        const auto next = entry.GetNext(position.instance, inclusive);
        // With nothing further, the varbind is left as it is, as in the kAfter case.
        if (!next) continue;
        const std::vector<oid> name = NetOid(Concat(base, next->first));
        snmp_set_var_objid(request->requestvb, name.data(), name.size());
        SetValue(request->requestvb, next->second);
    }
}

void CheckWrites(MibEntry& entry, netsnmp_agent_request_info* info, netsnmp_request_info* requests) {
    for (netsnmp_request_info* request = requests; request != nullptr; request = request->next) {
        const Position position = PositionOf(request->requestvb, entry.Registration());
        MibValue value;
        // A name outside the subtree cannot be created here and gets noCreation; a bad type stops
        // before CheckWrite is asked.
        int status = position.where == Position::kInside ? WrittenValue(request->requestvb, value) : kNoCreation;
        if (status == kNoError) status = entry.CheckWrite(position.instance, value);
        if (status != kNoError) netsnmp_set_request_error(info, request, status);
    }
}

void ApplyWrites(MibEntry& entry, netsnmp_agent_request_info* info, netsnmp_request_info* requests) {
    // Nothing is applied once another part of the request has failed.
    if (info->asp != nullptr && info->asp->status != SNMP_ERR_NOERROR) return;
    std::vector<MibWrite> writes;
    std::vector<netsnmp_request_info*> owners;
    for (netsnmp_request_info* request = requests; request != nullptr; request = request->next) {
        // owners matches writes index for index, so each status that Write sets goes back to its
        // own varbind.
        MibWrite write{PositionOf(request->requestvb, entry.Registration()).instance, {}, kNoError};
        WrittenValue(request->requestvb, write.value);
        writes.push_back(std::move(write));
        owners.push_back(request);
    }
    entry.Write(writes);
    for (size_t i = 0; i < writes.size(); ++i) {
        if (writes[i].status != kNoError) netsnmp_set_request_error(info, owners[i], writes[i].status);
    }
}

int ServeEntry(netsnmp_mib_handler*, netsnmp_handler_registration* registration, netsnmp_agent_request_info* info,
               netsnmp_request_info* requests) {
    // my_reg_void was set to this entry by Register.
    auto& entry = *static_cast<MibEntry*>(registration->my_reg_void);
    // The transaction id tells BeginRequest whether this is still the same PDU; it is 0 when the
    // library gives no PDU.
    const PduId pdu = (info->asp != nullptr && info->asp->pdu != nullptr) ? info->asp->pdu->transid : 0;
    try {
        // The precondition is checked before BeginRequest, so a lost session fails before any
        // refresh. The ACTION phase skips this first check, because RESERVE1 already passed it.
        switch (info->mode) {
            case MODE_GET:
                entry.CheckPrecondition();
                entry.BeginRequest(pdu);
                ServeGet(entry, info, requests);
                break;
            case MODE_GETNEXT:
                entry.CheckPrecondition();
                entry.BeginRequest(pdu);
                ServeGetNext(entry, requests);
                break;
            case MODE_SET_RESERVE1:
                entry.CheckPrecondition();
                entry.BeginRequest(pdu);
                CheckWrites(entry, info, requests);
                break;
            case MODE_SET_ACTION:
                ApplyWrites(entry, info, requests);
                break;
            default:  // the other phases of a write change nothing
                return SNMP_ERR_NOERROR;
        }
        // What the entry sent may have found the condition broken: then its
        // answers are not to be trusted either.
        entry.CheckPrecondition();
    } catch (const RequestFailed&) {
        // RequestFailed was logged where it was thrown, so only genErr is set, on every varbind of
        // the request.
        netsnmp_request_set_error_all(requests, SNMP_ERR_GENERR);
    } catch (...) {
        // Any other exception is logged here before the whole request is answered genErr.
        ExceptionHandler(true);
        netsnmp_request_set_error_all(requests, SNMP_ERR_GENERR);
    }
    // Failures are carried on the requests themselves; the handler always reports success to the
    // library.
    return SNMP_ERR_NOERROR;
}

timeval ToTimeval(std::chrono::milliseconds duration) {
    timeval value{};
    // For example, 1500 ms gives tv_sec 1 and tv_usec 500000.
    value.tv_sec = static_cast<time_t>(duration.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
    return value;
}

}  // namespace

// A non-blocking eventfd, so Clear returns at once when nothing is pending.
WakeEvent::WakeEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_.IsOpen()) throw std::system_error(errno, std::generic_category(), "eventfd");
}

// Adds 1 to the counter, making the fd readable for the select in Poll.
void WakeEvent::Set() noexcept { eventfd_write(fd_.Get(), 1); }

// One read returns the whole count and resets it to zero, so several Sets are cleared together.
void WakeEvent::Clear() noexcept {
    eventfd_t count = 0;
    eventfd_read(fd_.Get(), &count);
}

SnmpEngine::SnmpEngine(const SnmpEngineSettings& settings) : settings_(settings) {
    // exchange sets the flag and returns its old value in one step, so a second engine throws even
    // when two are built at once.
    if (engineExists.exchange(true)) throw std::logic_error("one SNMP engine per process");

    // Nothing of the host's net-snmp set-up is read or written.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    // An empty MIB directory list keeps the library from searching the host's MIB files.
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIBDIRS, "");
    // The agent answers by OID and reads no MIB module: the library's default
    // list would only be searched for and reported missing, one line each.
    char noMibModules[] = "mibs :";
    netsnmp_config_remember(noMibModules);
    // Nothing but UDP is served: no SMUX listener on TCP port 199.
    char noSmux[] = "-smux";
    add_to_init_list(noSmux);
    // Timers are polled by Poll instead of SIGALRM, which belongs to the daemon's signal policy.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_ALARM_DONT_USE_SIG, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, kMasterAgentRole);
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_DONT_LOG_TCPWRAPPERS_CONNECTS, 1);
    // The listening transport comes from the settings.
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS, settings_.listen.c_str());

    snmp_enable_calllog();
    // After snmp_enable_calllog, library log lines reach LogLibraryLine instead of the library's
    // own outputs.
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, LogLibraryLine, nullptr);

    // init_agent must come before the standard modules register their tables.
    if (init_agent(kAppName) != 0) throw std::runtime_error("Can't initialise the SNMP agent library");
    init_snmp_mib();
    init_snmpTargetAddrEntry();
    init_snmpTargetParamsEntry();
    init_snmpNotifyTable();
    init_snmpNotifyFilterProfileTable();
    init_snmpNotifyFilterTable();
    // Lowest priority makes CheckAccess run after every other view check, so its errorcode is the
    // one left.
    for (int check : kAccessChecks) {
        netsnmp_register_callback(SNMP_CALLBACK_APPLICATION, check, CheckAccess, this,
                                  NETSNMP_CALLBACK_LOWEST_PRIORITY);
    }
    init_snmp(kAppName);
    // init_master_agent opens the listening ports, so a port already in use fails here.
    if (init_master_agent() != 0) throw std::runtime_error("Can't create Snmpx object! Probably, port is locked?");

    // The notification sink is optional and uses SNMPv2c TRAP2 with the read community; a sink
    // that cannot be used is only logged, and the engine still starts.
    if (!settings_.trapSink.empty() &&
        create_trap_session_with_src(settings_.trapSink.c_str(), nullptr, settings_.readCommunity.c_str(), nullptr,
                                     SNMP_VERSION_2c, SNMP_MSG_TRAP2) == 0) {
        LogEvent(LOG_WARNING, SOURCE_SNMP, SOCKET_INIT, "notification sink " + settings_.trapSink + " not usable");
    }
}

SnmpEngine::~SnmpEngine() {
    // The library frees the arguments of the callbacks still registered.
    for (int check : kAccessChecks) snmp_unregister_callback(SNMP_CALLBACK_APPLICATION, check, CheckAccess, this, 1);
    snmp_shutdown(kAppName);
    shutdown_master_agent();
    shutdown_agent();
    // Clearing the flag lets a later engine be built once this one is gone.
    engineExists = false;
}

bool SnmpEngine::AdmitsCommunity(const unsigned char* community, size_t length, bool write) const {
    // Exact length and byte comparison, with no terminator assumed; a null community never
    // matches.
    const auto matches = [&](const std::string& expected) {
        return community != nullptr && length == expected.size() && std::memcmp(community, expected.data(), length) == 0;
    };
    // The write community admits reads and writes, the read community only reads. A write with the
    // read community is therefore refused.
    return matches(settings_.writeCommunity) || (!write && matches(settings_.readCommunity));
}

void SnmpEngine::Register(MibEntry& entry) {
    const std::vector<oid> base = NetOid(entry.Registration());
    const std::string name = OidText(entry.Registration());
    netsnmp_handler_registration* registration = netsnmp_create_handler_registration(
        name.c_str(), ServeEntry, base.data(), base.size(), entry.Writable() ? HANDLER_CAN_RWRITE : HANDLER_CAN_RONLY);
    if (registration == nullptr) throw std::runtime_error("Can't register " + name);
    registration->my_reg_void = &entry;
    // A failed registration, such as an OID already taken, throws, and BuildMib stops there.
    if (netsnmp_register_handler(registration) != MIB_REGISTERED_OK) throw std::runtime_error("Can't register " + name);
}

void SnmpEngine::SendColdStart() {
    // The notification is a single varbind, snmpTrapOID.0, whose value is the coldStart OID;
    // sizeof gives its length in bytes.
    static const oid kSnmpTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
    static const oid kColdStart[] = {1, 3, 6, 1, 6, 3, 1, 1, 5, 1};
    netsnmp_variable_list* variables = nullptr;
    snmp_varlist_add_variable(&variables, kSnmpTrapOid, OID_LENGTH(kSnmpTrapOid), ASN_OBJECT_ID,
                              reinterpret_cast<const u_char*>(kColdStart), sizeof(kColdStart));
    send_v2trap(variables);
    // The varbind list built here is freed once the trap is sent.
    snmp_free_varbind(variables);
}

void SnmpEngine::Poll(std::chrono::milliseconds timeout, WakeEvent& wake) {
    int fdCount = 0;
    fd_set readable;
    FD_ZERO(&readable);
    timeval wait{};
    int block = 1;
    // snmp_select_info adds the library's sockets to readable and sets wait to the next timer; a
    // nonzero block means no timer is pending.
    snmp_select_info(&fdCount, &readable, &wait, &block);
    const timeval limit = ToTimeval(timeout);
    // The wait is capped at the caller's timeout, so with no timer pending the select still
    // returns within it.
    if (block != 0 || timercmp(&wait, &limit, >)) wait = limit;
    // The wake fd joins the set, so Wake ends the select early.
    FD_SET(wake.Fd(), &readable);
    fdCount = std::max(fdCount, wake.Fd() + 1);

    const int ready = select(fdCount, &readable, nullptr, nullptr, &wait);
    if (ready > 0) {
        // The wake count is reset before the library reads its own sockets from the same set.
        if (FD_ISSET(wake.Fd(), &readable)) wake.Clear();
        snmp_read(&readable);
    } else if (ready == 0) {
        // On a timeout the library handles its own retransmissions; a select error (such as EINTR)
        // skips both branches.
        snmp_timeout();
    }
    // Timers are run here because SIGALRM is not used.
    run_alarms();
    // Requests that were put off, such as delegated ones, are finished or timed out.
    netsnmp_check_outstanding_agent_requests();
}

}  // namespace vorn
