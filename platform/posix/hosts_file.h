// Whether the system resolver answers a name from the hosts file alone, so that looking it up
// neither blocks nor leaves the machine.
#pragma once

namespace kestrum::sys {

// True when the name service asks the hosts file first (/etc/nsswitch.conf) and /etc/hosts names
// `name` (case-insensitively, as the resolver compares) on a line with an IPv4 address: the
// resolver then answers it from the file. The files are read again when they change.
// Any thread.
bool HostsFileAnswers(const char* name);

}  // namespace kestrum::sys
