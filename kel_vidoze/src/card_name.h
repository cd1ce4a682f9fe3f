// The card's name as the user wrote it, kept per thread beside the session
// record, whose 22-byte address field cannot hold every name or IPv6
// address: connects go by the name when there is one.
#pragma once

// The name set by vidozeSetHostName on this thread, or "" when none.
const char* CardName();

// Where to connect for a session whose record holds `address`: the name
// set on this thread when there is one (tried at every address it
// resolves to), else address.
const char* CardHost(const char* address);

// A debug trace line that names the card as written and the address the
// connection went to, so the lines of several cards can be told apart.
void CardTraceConnected(const char* address, const char* peer, unsigned port);
