// The card's name as the user wrote it, kept per thread beside the session
// record, whose 22-byte address field holds only what the name resolves to.
#pragma once

// The name set by vidozeSetHostName on this thread, or "" when none.
const char* CardName();
