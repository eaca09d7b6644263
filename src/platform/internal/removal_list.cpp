#include "platform/internal/removal_list.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>

#include "platform/files.h"
#include "platform/internal/handler_line.h"
#include "platform/internal/working_folder.h"

namespace platform {

namespace {

constexpr int kSlots = 32;
constexpr std::size_t kNameSize = 4096;

// `used` is set only once the slot is complete and cleared before it
// changes, so a handler that interrupts either never reads half a slot.
struct Slot {
    volatile std::sig_atomic_t used = 0;
    char name[kNameSize] = {};
    FileIdentity identity;
    bool claim = false;  // the claimed index: only while empty, only under the lock
};

Slot slots[kSlots];

// Removes the slot's file when it is still ours. 0 when the name is gone or
// not ours, else the error number of the failed unlink.
int remove_slot_file(const Slot& slot) {
    if (look_at(slot.name, slot.identity, slot.claim) != Found::ours) return 0;
    if (::unlink(slot.name) == 0 || errno == ENOENT) return 0;
    return errno;
}

void say_in_handler(const char* name, const char* reason) {
    HandlerLine line;
    line.add("Cannot remove ");
    line.add(name);
    line.add(": ");
    line.add(reason);
    line.write();
}

// Fills a free slot; -1 when there is none or the name does not fit.
int fill_slot(const std::string& path, const FileIdentity& identity, bool claim) {
    if (path.empty() || path.size() >= kNameSize || path.find('\0') != std::string::npos) return -1;
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = slots[i];
        if (slot.used) continue;
        std::memcpy(slot.name, path.c_str(), path.size() + 1);
        slot.identity = identity;
        slot.claim = claim;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        slot.used = 1;
        return i;
    }
    return -1;
}

void report_failed_removal(const std::string& path, int error_number) {
    // The standard output first, so that a combined log keeps the order.
    std::cout.flush();
    std::cerr << "Cannot remove " << path << ": " << reason_of(error_number) << std::endl;
}

}  // namespace

int list_for_removal(const std::string& path, const FileIdentity& identity) {
    return fill_slot(path, identity, false);
}

int list_claim_for_removal(const std::string& path, const FileIdentity& identity) {
    return fill_slot(path, identity, true);
}

void unlist(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    slots[slot].used = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

bool remove_listed(int slot, const std::string& fallback) {
    if (slot < 0 || slot >= kSlots) return remove_or_report(fallback);
    if (!slots[slot].used) return true;
    // Removed first, unlisted after: a signal in between finds the name gone.
    const int error_number = remove_slot_file(slots[slot]);
    const std::string name = slots[slot].name;
    unlist(slot);
    if (error_number == 0) return true;
    report_failed_removal(name, error_number);
    return false;
}

void remove_listed_files() {
    for (int i = 0; i < kSlots; ++i) remove_listed(i, "");
}

void remove_listed_files_in_handler() {
    // Tried only when there is a claim: the temporaries need no lock.
    bool tried = false;
    FolderTry lock = FolderTry::unavailable;
    for (Slot& slot : slots) {
        if (!slot.used) continue;
        if (slot.claim) {
            if (!tried) lock = try_folder_lock();
            tried = true;
            if (lock == FolderTry::held_elsewhere) {
                say_in_handler(slot.name, "the working folder is locked by another process");
                continue;
            }
        }
        const int error_number = remove_slot_file(slot);
        if (error_number == 0) continue;
        // strerrordesc_np reads a fixed table: no locale, no allocation.
        const char* reason = ::strerrordesc_np(error_number);
        say_in_handler(slot.name, reason != nullptr ? reason : "Unknown error");
    }
}

int listed_count() {
    int n = 0;
    for (const Slot& slot : slots) n += slot.used ? 1 : 0;
    return n;
}

bool remove_or_report(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    report_failed_removal(path, errno);
    return false;
}

}  // namespace platform
