// The project's one rule for deriving a file name from another: the
// converter's default output (TAPE.VOC -> TAPE.TAP) and temporary names, and
// the tools' default outputs, all follow it.
#pragma once

#include <string>

// Cuts `str` just after the last "." of its last path component (after the
// last "/" or "\") and appends `ext`; a last component without a "." gets
// "." and `ext` appended.
void ChangeFileExtension(std::string& str, const char* ext);
