// A card's text shown to a person: control characters in it are printed as
// visible escapes, so a card cannot move the cursor, rewrite a line (say,
// forge another card's status in the fan-out's output), set the window
// title or clear the screen. Newline and tab stay as they are.
#pragma once

#include <string>

// C0 controls other than newline and tab, and DEL, as "\r" or "\x1b".
std::string KelctlVisible(const std::string& text);
