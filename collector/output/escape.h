// Texts that came in a datagram, made safe for every output: nothing a
// sender chose may reach a terminal or a log raw, where a control could
// retitle the window, clear the screen, forge a line or turn text around.
#pragma once

#include <string>
#include <string_view>

// Appends text (UTF-8) as a JSON string. Beyond JSON's own escapes, every
// code point in IsUnsafe is written \uXXXX; a byte that is not UTF-8 becomes
// U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);

// The same, for a page: '<', '>' and '&' are written \uXXXX too, so that
// the JSON stays inert even where it is read as HTML.
void AppendWebJsonString(std::string& out, std::string_view text);

// Appends text as it stands when it is plain (printable, no blank, quote,
// backslash or '='), else as a JSON string: so that a line of key=value
// words can be read back, and "x=y" "z" differs from "x" "y=z".
void AppendShown(std::string& out, std::string_view text);

// The C0 and C1 controls, DEL, the line and paragraph separators, and the
// bidirectional controls.
bool IsUnsafe(char32_t code);
