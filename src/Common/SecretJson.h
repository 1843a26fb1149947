// Received JSON texts for log lines, the one way both the device code and the
// cloud SDK log what a peer, a file or the web process sent: a text that
// parses is printed again with every secret member's value masked (the
// parser has already decoded escapes such as "\u0045", so a key name cannot
// hide from the mask); a text that does not parse shows only its length and
// the position of the error, never its bytes, since no search of raw text for
// key names can be trusted.
#pragma once

#include <cstddef>
#include <string>

struct cJSON;

// Whether a member name names a secret: evidence, password, DTMF code,
// token, secret, a key ("...key"), a PIN ("...Pin", "...PinCode") or a code
// that opens a door ("...LockCode", "...GateCode", "QRCode").
bool IsSecretKey(const char* key);

// A JSON object (or any value) as one line with every secret member's value
// shown as "***" (an empty value stays empty: there is nothing to hide).
std::string MaskSecrets(const cJSON* object);
// A received text: masked as above when it parses, else UnparsedJsonText.
// Null and the empty text give "".
std::string MaskSecrets(const char* text);
std::string MaskSecrets(const char* text, size_t length);

// What a log line shows of a text that did not parse: "<N bytes, not JSON
// at byte P>", P counting from 0.
std::string UnparsedJsonText(size_t length, size_t error_at);

// Parses a received text of length bytes (it need not end there). When it
// does not parse: null, and error (when given) holds UnparsedJsonText for
// the log line. Any thread may call it: the error position does not go
// through the parser's shared error pointer.
cJSON* ParseReceivedJson(const char* text, size_t length, std::string* error);
