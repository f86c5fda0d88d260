#pragma once
// The control daemon's module: one per process, on the daemon skeleton (which
// owns the bus connection, the "dbus" thread and the deferred tasks). It keeps
// the command queue and table and the threads "key", "temperature" and
// "message".

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/daemon/bus_module.h"
#include "common/database/database_lock.h"
#include "common/variant.h"
#include "control/work_queue.h"

class KeyReader;

// Who may run a command: 0 anyone (no session), 1 administrators, 2 any
// logged-in user. Read as bits by CheckUserSession.
enum USER_TYPE : int { USER_TYPE_ANYONE = 0, USER_TYPE_ADMIN = 1, USER_TYPE_USER = 2 };
// The right a command needs: 1 none, 2 export, 4 delete, 8 record.
enum USER_RIGHTS : int { RIGHT_NONE = 1, RIGHT_EXPORT = 2, RIGHT_DELETE = 4, RIGHT_RECORD = 8 };

class Helmd;
using CommandHandler = Variant (Helmd::*)(const Variant& request);

struct CommandEntry {
    int id;
    USER_TYPE userType;
    USER_RIGHTS rights;
    long long replyCode;  // the id plus the reply-kind bits
    CommandHandler handler;
};

// The login of the account holding `session` when it may run a command with
// these requirements; otherwise the empty text.
std::string CheckUserSession(const std::string& session, USER_TYPE type, USER_RIGHTS rights);
// True for exactly 32 lower-case hexadecimal digits, the only form a session
// has; any other text belongs to nobody.
bool IsSessionText(const std::string& session);

// Appends the elements of a list value to `rows`; any other value adds nothing.
VectorVariant& AppendVectorVariant(VectorVariant& rows, const Variant& value);
// The rows of a database read: none, one row map or a list of them.
VectorVariant RowsOf(const Variant& result);

// Codes of the commands that never get a user log line, and the codes the log
// commands hide.
bool IsNoUserLogCode(long long code);
bool IsHiddenLogCode(long long code);

class Helmd : public vorn::BusModule {
public:
    static Helmd* Instance();
    ~Helmd() override;

    // Broadcasts on the signal interface; any thread.
    void SendSignal(const std::string& member, const Variant& body);

    // Queues a deferred task for the "dbus" thread and wakes it. Posted by a
    // command handler, the task runs once the command's reply has gone out.
    void PostTask(void (Helmd::*task)(const Variant&), const Variant& argument);
    using BusModule::PostTask;

    // --- command handlers (the command table binds them) ---
    Variant CommandGetHelp(const Variant& request);
    // users and sessions
    Variant CommandLogin(const Variant& request);
    Variant CommandLogout(const Variant& request);
    Variant CommandGetUserTypeList(const Variant& request);
    Variant CommandAddUser(const Variant& request);
    Variant CommandSetUser(const Variant& request);
    Variant CommandDeleteUser(const Variant& request);
    Variant CommandGetUserList(const Variant& request);
    // recording timers
    Variant CommandGetTimerList(const Variant& request);
    Variant CommandAddTimer(const Variant& request);
    Variant CommandDeleteTimer(const Variant& request);
    Variant CommandSetTimersEnable(const Variant& request);
    // time, logs, reboot, LED test, documentation, firmware
    Variant CommandGetTimeInfo(const Variant& request);
    Variant CommandSetTime(const Variant& request);
    Variant CommandGetTime(const Variant& request);
    Variant CommandLog(const Variant& request);
    Variant CommandGetLog(const Variant& request);
    Variant CommandGetLogCodes(const Variant& request);
    Variant CommandGetLogUsers(const Variant& request);
    Variant CommandGetAllLogs(const Variant& request);
    Variant CommandReboot(const Variant& request);
    Variant CommandSetLedTest(const Variant& request);
    Variant CommandGetDocumentation(const Variant& request);
    Variant CommandUpgradeFirmware(const Variant& request);
    // device information, indication, sensors, temperature, keys, defaults
    Variant CommandGetSensorState(const Variant& request);
    Variant CommandGetInfo(const Variant& request);
    Variant CommandGetAllInfo(const Variant& request);
    Variant CommandSetInfo(const Variant& request);
    Variant CommandSetSerial(const Variant& request);
    Variant CommandGetIndication(const Variant& request);
    Variant CommandSetIndication(const Variant& request);
    Variant CommandGetTemperatureInstantly(const Variant& request);
    Variant CommandGetTemperaturePeriod(const Variant& request);
    Variant CommandGetKeyState(const Variant& request);
    Variant CommandSetDefaultConfig(const Variant& request);
    Variant CommandSetDefaultAutotestConfig(const Variant& request);
    // records, chunks, exports, channels, streams, storage
    Variant CommandGetVideoCodecList(const Variant& request);
    Variant CommandGetVideoFormatList(const Variant& request);
    Variant CommandGetVideoSourceList(const Variant& request);
    Variant CommandGetAudioFormatList(const Variant& request);
    Variant CommandGetAudioVoltageList(const Variant& request);
    Variant CommandGetAudioSourceList(const Variant& request);
    Variant CommandGetChunkList(const Variant& request);
    Variant CommandGetRecordList(const Variant& request);
    Variant CommandGetRecordChannelList(const Variant& request);
    Variant CommandGetRecordChannelState(const Variant& request);
    Variant CommandGetRecordChannelLevel(const Variant& request);
    Variant CommandStopRecordChannel(const Variant& request);
    Variant CommandStartRecordChannel(const Variant& request);
    Variant CommandEnableRecordChannel(const Variant& request);
    Variant CommandDisableRecordChannel(const Variant& request);
    Variant CommandSetRecordChannelConfiguration(const Variant& request);
    Variant CommandGetStreamList(const Variant& request);
    Variant CommandGetStreamTypeList(const Variant& request);
    Variant CommandGetArchiveStreamInfo(const Variant& request);
    Variant CommandStopStream(const Variant& request);
    Variant CommandStartStream(const Variant& request);
    Variant CommandStartArchiveStream(const Variant& request);
    Variant CommandStopArchiveStream(const Variant& request);
    Variant CommandDeleteChunk(const Variant& request);
    Variant CommandGetChunk(const Variant& request);
    Variant CommandGetOscillogram(const Variant& request);
    Variant CommandGetChunkInfo(const Variant& request);
    Variant CommandStopChunkExport(const Variant& request);
    Variant CommandSetChunkParameters(const Variant& request);
    Variant CommandGetExportTypeList(const Variant& request);
    Variant CommandGetExportPatternList(const Variant& request);
    Variant CommandGetCurrentExportPattern(const Variant& request);
    Variant CommandGetRTSPSessions(const Variant& request);
    Variant CommandGetStorageList(const Variant& request);
    Variant CommandGetStoragePasswordList(const Variant& request);
    Variant CommandAddStoragePassword(const Variant& request);
    Variant CommandDeleteStoragePassword(const Variant& request);
    Variant CommandStorageSetReadOnly(const Variant& request);
    Variant CommandStorageSetReadWrite(const Variant& request);
    Variant CommandStorageSetSlotParameters(const Variant& request);
    Variant CommandStorageFormat(const Variant& request);
    Variant CommandStorageMount(const Variant& request);
    Variant CommandStorageUnmount(const Variant& request);
    // video, audio and network configuration
    Variant CommandSetStaticVideoConfiguration(const Variant& request);
    Variant CommandSetDynamicVideoConfiguration(const Variant& request);
    Variant CommandSetStaticAudioConfiguration(const Variant& request);
    Variant CommandSetDynamicAudioConfiguration(const Variant& request);
    Variant CommandGetNetworkInterfaceList(const Variant& request);
    Variant CommandGetNetworkRouteList(const Variant& request);
    Variant CommandAddNetworkRoute(const Variant& request);
    Variant CommandDeleteNetworkRoute(const Variant& request);
    Variant CommandSetNetworkInreface(const Variant& request);

    // --- D-Bus methods ("info", "exit" and "initialization" are the skeleton's) ---
    // Queues the JSON command for the "message" thread, which answers it; a
    // command not answered within 60 s gets {"return_code": DBUS_GET_RESPONSE}.
    void DBusCommand(ReplyMessage& call, vorn::DeferredReply reply);

    // --- recording trigger signals ---
    bool StartTimer(ReplyMessage& message);
    bool StopTimer(ReplyMessage& message);
    bool StartAcousto(ReplyMessage& message);
    bool StopAcousto(ReplyMessage& message);
    bool StartMotion(ReplyMessage& message);
    bool StopMotion(ReplyMessage& message);
    // Inside the caller's transaction on config.db: emits "update_channel"
    // when no trigger of the channel is active any more. Commits nothing.
    bool CheckAndSendStop(LockDatabaseTransactionType& handle, int64_t channel);

    // --- deferred tasks (run on the "dbus" thread) ---
    void InternalTimeHandler(const Variant& request);
    void InternalNetworkHandler(const Variant& request);
    void InternalKeyHandler(const Variant& event);
    void InternalDefaultKeyHandler(const Variant& argument);
    void DelayedReboot(const Variant& argument);
    void DelayedFirmwareUpgrade(const Variant& argument);

    void SetKeyDefaultConfig(long long state);

protected:
    SignalTable Signals() override;
    DeferredMethodTable DeferredMethods() override;
    // Repairs config.db, then starts the "key", "temperature" and "message" threads.
    void Start() override;
    void Finish() override;

private:
    Helmd();

    // Runs queued commands until Finish() queues the last item.
    void MessageTask();
    void KeyTask();
    void TemperatureTask();

    void BuildCommandTable();
    void RepairConfiguration();
    // Runs one queued command and returns its reply map.
    Variant Dispatch(const Variant& request);

    RequestQueue requests_;
    std::atomic<long long> doorSensorCount_{0};
    std::unique_ptr<KeyReader> keys_;
    std::map<int, CommandEntry> commands_;
    std::thread keyThread_;
    std::thread temperatureThread_;
    std::thread messageThread_;

    // --- state of the users, trigger and timer commands ---

    // --- state of the time, log, reboot and firmware commands ---

    // --- state of the device, temperature, key and defaults commands ---
    // Counts the factory-reset key's changes: a hold's timed task resets the
    // device only when no change came after the press that started it.
    std::atomic<unsigned> keyChanges_{0};
};
