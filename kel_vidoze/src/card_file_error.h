// The card's own refusal of a file transfer (a TFTP error packet), kept for
// the thread that ran the transfer so a program can show the card's words.
#pragma once

#include <stddef.h>

void zovaClearCardFileError();
void zovaNoteCardFileError(unsigned code, const char* text, size_t textLength);
