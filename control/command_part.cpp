/*
 * Thin forwarding from each command group to its Helmd module, plus helpers that turn a database
 * read into a list of rows. The delayed Defer first posts to the "dbus" thread and only then
 * starts its timer there. So the delay counts from when that posted task runs, after the current
 * reply, not from the call.
 */
#include "control/command_part.h"

#include <utility>

#include "common/constants.h"
#include "control/helmd.h"

namespace {

constexpr auto kRebootDelay = std::chrono::seconds(1);

}  // namespace

void CommandPart::SendSignal(const std::string& member, const Variant& body) { module_.SendSignal(member, body); }

Variant CommandPart::CallModule(const std::string& destination, const std::string& member, const Variant& argument) {
    return module_.CallModule(destination, member, argument);
}

void CommandPart::Defer(std::function<void()> task) { module_.Defer(std::move(task)); }

void CommandPart::Defer(std::chrono::milliseconds delay, std::function<void()> task) {
    Helmd& module = module_;
    // The module is captured by reference, so it must outlive the delayed task.
    module_.Defer([&module, delay, task = std::move(task)] { module.PostTaskAfter(delay, task); });
}

void CommandPart::RebootSoon() {
    // Captures this, so the part must still exist when the signal fires one delay later.
    Defer(kRebootDelay, [this] { SendSignal(kRebootMember, Variant()); });
}

VectorVariant& AppendVectorVariant(VectorVariant& rows, const Variant& value) {
    if (value.is<VectorVariant>()) {
        const auto& more = value.get<VectorVariant>();
        rows.insert(rows.end(), more.begin(), more.end());
    }
    return rows;
}

VectorVariant RowsOf(const Variant& result) {
    // A single row map becomes a one-element list. Anything else goes through AppendVectorVariant,
    // so an invalid or scalar result yields no rows.
    if (result.is<MapVariant>()) return VectorVariant{result};
    VectorVariant rows;
    return AppendVectorVariant(rows, result);
}
