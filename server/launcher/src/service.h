// The service manager: whether standard error is its journal, and the
// states the launcher tells it.
#pragma once

namespace launcher {

// The service manager's journal is this process's standard error when
// JOURNAL_STREAM names that file (systemd sets it for a unit whose output
// goes to the journal).  Its lines then carry their level as the journal's
// priority ("<3>") and no time stamp of their own.
bool stderr_is_journal();

// A state for the service manager ("READY=1", "STOPPING=1") over the
// datagram socket NOTIFY_SOCKET names, when it names one (a path, or an
// abstract name with a leading "@").
void notify_service_manager(const char* state);

}  // namespace launcher
