// INI-style and flat "key=value" settings files: the readers, and the text
// builder the savers use. INI files hold section lines ("[name]") followed by
// "key=value" lines; flat files hold only "key=value" lines and "#" comments.
#pragma once

#include <stddef.h>

#include <string>

// In-place trimming of blanks, tabs and line ends: left, right, both sides.
char* l_trim(char* text);
char* r_trim(char* text);
char* a_trim(char* text);

// Finds key in section of an INI file and copies its value (the rest of the
// line after "=") into out. Returns the value's length, or -1 when the file,
// the section or the key is missing. Only the lines up to the next section
// belong to a section.
int read_conf_value(const char* path, const char* section, const char* key, char* out, size_t size);
// The same on INI text already read.
int IniFindValue(const std::string& text, const char* section, const char* key, std::string* value);

// INI text building: a section line and key=value lines, each ended by a newline.
// Control characters never reach the file: they are dropped with a log line.
void IniAddSection(std::string* text, const char* section);
void IniAddText(std::string* text, const char* key, const char* value);
void IniAddNumber(std::string* text, const char* key, unsigned long value);

// Flat files. Get: 0 when found (copied into output), -1 when the key is
// missing, 1 when the file cannot be opened. Set: replaces (or appends) the
// key and rewrites the file as "key=value" lines: 0, -1 for a key or value
// with control characters or a key with "=", 1 when the file cannot be opened.
int GetFlatConfValue(const char* key, char* output, size_t size, const char* path);
int SetFlatConfValue(const char* key, const char* value, const char* path);

// 1 when the text holds a control character, else 0.
int HasControlChars(const char* text);
