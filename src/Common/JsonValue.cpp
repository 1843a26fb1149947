// JSON value library: tree, parser, serialiser, object and array access,
// template validation and deep comparison.
#include "JsonValue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FileUtil.h"
#include "platform/Paths.h"

// Object body held by a JSON_OBJECT value: names and values are parallel arrays, with entry i of
// each belonging together, kept in insertion order. Names stay unique because every insert goes
// through ObjectPut, which replaces the value of an existing name.
struct JsonObject {
  // Points back to the JsonValue that owns this body, so members can be given it as their parent
  // and the public wrapping-value getters can return it.
  JsonValue* wrapping;
  char** names;
  JsonValue** values;
  // The number of slots both arrays are known to hold; count never exceeds it.
  size_t count;
  size_t capacity;
};

// Array body of a JSON_ARRAY value; items keep their insertion order and wrapping points back to
// the owning value, as for objects.
struct JsonArray {
  JsonValue* wrapping;
  JsonValue** items;
  size_t count;
  size_t capacity;
};

// One node of the tree; type picks which union member is live, and a node fresh from NewValue has
// a null parent and an empty payload.
struct JsonValue {
  // The value of the object or array that holds this node, or null for a root; a node with a
  // parent is owned and freed by that container.
  JsonValue* parent;
  JsonValueType type;
  union {
    struct {
      char* chars;
      size_t length;
    } string;
    double number;
    int boolean;
    JsonObject* object;
    JsonArray* array;
  } value;
};

namespace {
// Deepest container nesting the parser accepts; it bounds the recursion of ParseValue on parsed
// text.
constexpr int kMaxNesting = 2048;
constexpr size_t kStartingCapacity = 8;
constexpr double kNumberTolerance = 0.000001;

// Every allocation and free in the library goes through these two pointers, which
// Json_SetAllocationFunctions replaces.
JsonMallocFn json_malloc = malloc;
JsonFreeFn json_free = free;

// ---- memory -----------------------------------------------------------------

char* CopyChars(const char* text, size_t length) {
  // One extra byte for the terminating zero, so a zero length still yields a valid empty string.
  char* copy = static_cast<char*>(json_malloc(length + 1));
  if (copy == nullptr) return nullptr;
  if (length) memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

JsonValue* NewValue(JsonValueType type) {
  JsonValue* value = static_cast<JsonValue*>(json_malloc(sizeof(JsonValue)));
  if (value == nullptr) return nullptr;
  // Zeroing gives a node with no parent and an empty payload.
  memset(value, 0, sizeof(*value));
  value->type = type;
  return value;
}

// Grows a pointer array to hold one more entry.
template <typename T>
bool Grow(T*** items, size_t count, size_t* capacity) {
  // Nothing to do while a free slot remains; growth happens only once count has reached capacity.
  if (count < *capacity) return true;
  // Capacity goes 0, 8, 16, 32 and so on, doubling each time.
  size_t bigger = *capacity ? *capacity * 2 : kStartingCapacity;
  T** grown = static_cast<T**>(json_malloc(bigger * sizeof(T*)));
  // On failure the old array and capacity stay untouched, so the container remains usable.
  if (grown == nullptr) return false;
  if (count) memcpy(grown, *items, count * sizeof(T*));
  json_free(*items);
  *items = grown;
  *capacity = bigger;
  return true;
}

// Declared ahead because freeing a container clears its members, which are trees themselves.
void FreeTree(JsonValue* value);

// Frees each name and member tree but keeps the names and values arrays and their capacity, so a
// cleared object can be refilled without growing again.
void ClearObject(JsonObject* object) {
  for (size_t i = 0; i < object->count; ++i) {
    json_free(object->names[i]);
    FreeTree(object->values[i]);
  }
  object->count = 0;
}

// Same as ClearObject for arrays: the items are freed, while the items array and its capacity
// stay.
void ClearArray(JsonArray* array) {
  for (size_t i = 0; i < array->count; ++i) FreeTree(array->items[i]);
  array->count = 0;
}

// Recursively frees a node and everything below it, children before the bodies that point to them.
// It does not look at parent, so callers unlink or own the node themselves.
void FreeTree(JsonValue* value) {
  if (value == nullptr) return;
  switch (value->type) {
    case JSON_STRING: json_free(value->value.string.chars); break;
    case JSON_OBJECT:
      ClearObject(value->value.object);
      json_free(value->value.object->names);
      json_free(value->value.object->values);
      json_free(value->value.object);
      break;
    case JSON_ARRAY:
      ClearArray(value->value.array);
      json_free(value->value.array->items);
      json_free(value->value.array);
      break;
    default: break;
  }
  json_free(value);
}

// ---- object and array primitives ---------------------------------------------

long FindName(const JsonObject* object, const char* name, size_t length) {
  // Linear search that compares the length and then the bytes, so a name need not be
  // zero-terminated: a lookup of the first byte of "a.b" with length 1 matches the name "a".
  for (size_t i = 0; i < object->count; ++i) {
    if (strlen(object->names[i]) == length && memcmp(object->names[i], name, length) == 0) return static_cast<long>(i);
  }
  // -1 for no match, which is why the index is signed.
  return -1;
}

// A value may join a container only when it belongs to none and is not the
// container itself or one of its ancestors (that would make a cycle).
bool CanAdopt(const JsonValue* container, const JsonValue* value) {
  // A value that already has a parent is refused, so each node sits in at most one container and
  // is freed once.
  if (value == nullptr || value->parent != nullptr) return false;
  // Walking from the container up to the root catches cycles, e.g. appending an array to one of
  // its own child arrays would make that child contain its ancestor.
  for (const JsonValue* up = container; up; up = up->parent) {
    if (up == value) return false;
  }
  return true;
}

int ObjectPut(JsonObject* object, const char* name, size_t length, JsonValue* value) {
  // The object's wrapping value is the container checked, so putting an object's own value into
  // itself is refused.
  if (object == nullptr || name == nullptr || !CanAdopt(object->wrapping, value)) return -1;
  if (memchr(name, '\0', length) != nullptr) return -1;
  long found = FindName(object, name, length);
  // An existing name keeps its slot and position; its old value tree is freed and replaced, so a
  // later duplicate in parsed text wins.
  if (found >= 0) {
    FreeTree(object->values[found]);
    object->values[found] = value;
    value->parent = object->wrapping;
    return 0;
  }
  // Both arrays grow from the same recorded capacity, each through its own copy, because Grow
  // updates the capacity it is given.
  size_t names_capacity = object->capacity, values_capacity = object->capacity;
  if (!Grow(&object->names, object->count, &names_capacity)) return -1;
  if (!Grow(&object->values, object->count, &values_capacity)) {
    // If only the names array grew, the smaller capacity is kept so the record never claims more
    // than the values array holds; the next insert grows names again.
    object->capacity = names_capacity < values_capacity ? names_capacity : values_capacity;
    return -1;
  }
  object->capacity = names_capacity < values_capacity ? names_capacity : values_capacity;
  char* copy = CopyChars(name, length);
  // The arrays have already grown, but count is unchanged, so the object still holds the same
  // entries.
  if (copy == nullptr) return -1;
  object->names[object->count] = copy;
  object->values[object->count] = value;
  ++object->count;
  // Parent is set only after the value is stored, so a failed put leaves the value parentless and
  // the caller still owns it.
  value->parent = object->wrapping;
  return 0;
}

// Frees the entry at index and shifts the later entries down one slot, keeping their order; index
// must be below count.
void RemoveAt(JsonObject* object, size_t index) {
  json_free(object->names[index]);
  FreeTree(object->values[index]);
  size_t later = object->count - index - 1;
  memmove(object->names + index, object->names + index + 1, later * sizeof(char*));
  memmove(object->values + index, object->values + index + 1, later * sizeof(JsonValue*));
  --object->count;
}

// On any failure the value stays unlinked and belongs to the caller.
int ArrayAppend(JsonArray* array, JsonValue* value) {
  if (array == nullptr || !CanAdopt(array->wrapping, value)) return -1;
  if (!Grow(&array->items, array->count, &array->capacity)) return -1;
  array->items[array->count++] = value;
  value->parent = array->wrapping;
  return 0;
}

// Takes over a freshly made value, or frees it when it cannot be placed.
template <typename Place>
int PlaceOrFree(JsonValue* value, Place place) {
  // A null value (creation failed) is reported as -1 without calling place.
  if (value == nullptr) return -1;
  if (place(value) == 0) return 0;
  FreeTree(value);
  return -1;
}

// ---- parser ------------------------------------------------------------------

struct Parser {
  // The parser reads text[pos] only while pos is below length, so the text need not be
  // zero-terminated.
  const char* text;
  size_t pos;
  size_t length;
};

// Only the four JSON whitespace characters are skipped; any other byte stops the loop.
void SkipBlanks(Parser* parser) {
  while (parser->pos < parser->length) {
    char c = parser->text[parser->pos];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++parser->pos;
  }
}

bool Consume(Parser* parser, const char* word) {
  size_t length = strlen(word);
  // The remaining-length test comes first, so memcmp never reads past length.
  if (parser->length - parser->pos < length || memcmp(parser->text + parser->pos, word, length) != 0) return false;
  parser->pos += length;
  return true;
}

// Value of one hex digit in either case, or -1 for anything else.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly four hex digits and advances only on success; e.g. "00e9" gives 233.
bool ReadHex4(Parser* parser, unsigned* out) {
  if (parser->length - parser->pos < 4) return false;
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = HexValue(parser->text[parser->pos + i]);
    if (digit < 0) return false;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  parser->pos += 4;
  *out = value;
  return true;
}

// Writes 1 to 4 UTF-8 bytes for a code point; e.g. 0xE9 gives 0xC3 0xA9. A code from a surrogate
// pair is at least 0x10000 and takes the four-byte form; the largest a pair can give is 0x10FFFF.
size_t EncodeUtf8(unsigned code, char* out) {
  if (code < 0x80) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code >> 6));
    out[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code >> 12));
    out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code >> 18));
  out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code & 0x3F));
  return 4;
}

// A quoted string (the opening quote is next); the decoded text never grows
// past the quoted text, so one buffer of that size holds it.
char* ParseQuoted(Parser* parser, size_t* out_length) {
  // Fails without consuming anything when the next byte is not a quote.
  if (parser->pos >= parser->length || parser->text[parser->pos] != '"') return nullptr;
  ++parser->pos;
  size_t start = parser->pos;
  // The first pass only finds the closing quote: a backslash skips the byte after it, so an
  // escaped quote does not end the string.
  while (parser->pos < parser->length && parser->text[parser->pos] != '"') {
    if (parser->text[parser->pos] == '\\') ++parser->pos;
    ++parser->pos;
  }
  // No closing quote before length: the string is unterminated.
  if (parser->pos >= parser->length) return nullptr;
  size_t end = parser->pos;
  // The second pass decodes from the start again, now bounded by end.
  parser->pos = start;
  char* out = static_cast<char*>(json_malloc(end - start + 1));
  if (out == nullptr) return nullptr;
  size_t used = 0;
  while (parser->pos < end) {
    char c = parser->text[parser->pos++];
    if (static_cast<unsigned char>(c) < 0x20) goto fail;  // raw control characters are not allowed
    if (c != '\\') {
      out[used++] = c;
      continue;
    }
    // The byte after a backslash lies before end, because the first pass skipped it without ever
    // treating it as the closing quote.
    c = parser->text[parser->pos++];
    switch (c) {
      case '"': out[used++] = '"'; break;
      case '\\': out[used++] = '\\'; break;
      case '/': out[used++] = '/'; break;
      case 'b': out[used++] = '\b'; break;
      case 'f': out[used++] = '\f'; break;
      case 'n': out[used++] = '\n'; break;
      case 'r': out[used++] = '\r'; break;
      case 't': out[used++] = '\t'; break;
      case 'u': {
        unsigned code;
        if (!ReadHex4(parser, &code)) goto fail;
        // A low surrogate on its own is refused.
        if (code >= 0xDC00 && code <= 0xDFFF) goto fail;
        if (code >= 0xD800 && code <= 0xDBFF) {
          unsigned low;
          if (!Consume(parser, "\\u") || !ReadHex4(parser, &low) || low < 0xDC00 || low > 0xDFFF) goto fail;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        used += EncodeUtf8(code, out + used);
        break;
      }
      default: goto fail;
    }
  }
  // Decoding must finish exactly at the closing quote found by the first pass; otherwise the
  // string fails.
  if (parser->pos != end) goto fail;
  // Leaves the parser just after the closing quote.
  parser->pos = end + 1;
  out[used] = '\0';
  *out_length = used;
  return out;
fail:
  json_free(out);
  return nullptr;
}

JsonValue* ParseValue(Parser* parser, int depth);

// Takes the longest run of bytes from the number character set and hands it to strtod; the token
// counts only if strtod consumes all of it.
JsonValue* ParseNumber(Parser* parser) {
  size_t start = parser->pos;
  // strchr also matches the terminating zero of its set, so the second test is what stops the scan
  // at a zero byte in the text.
  while (parser->pos < parser->length && strchr("0123456789+-.eE", parser->text[parser->pos]) != nullptr &&
         parser->text[parser->pos] != '\0') {
    ++parser->pos;
  }
  size_t length = parser->pos - start;
  char token[128];
  // An empty run (no number character at this position) or a run of 128 bytes or more fails.
  if (length == 0 || length >= sizeof(token)) return nullptr;
  memcpy(token, parser->text + start, length);
  token[length] = '\0';
  char* end = nullptr;
  double number = strtod(token, &end);
  // Overflow to infinity fails here, e.g. "1e400"; "1e-400" underflows toward zero and still
  // parses.
  if (end != token + length || !std::isfinite(number)) return nullptr;
  return Json_CreateNumber(number);
}

// Called with pos on the '{'; returns the object with pos after the closing '}', or null with
// everything freed.
JsonValue* ParseObject(Parser* parser, int depth) {
  JsonValue* value = Json_CreateObject();
  if (value == nullptr) return nullptr;
  ++parser->pos;  // '{'
  SkipBlanks(parser);
  // "{}" and "{ }" give an empty object.
  if (Consume(parser, "}")) return value;
  for (;;) {
    SkipBlanks(parser);
    size_t name_length = 0;
    char* name = ParseQuoted(parser, &name_length);
    // A non-string name, a missing name after a comma and an unterminated name all end the loop as
    // failures, so a trailing comma as in {"a":1,} is refused.
    if (name == nullptr) break;
    SkipBlanks(parser);
    JsonValue* member = nullptr;
    // Without a colon member stays null, which fails the put below.
    if (Consume(parser, ":")) member = ParseValue(parser, depth + 1);
    int placed = member ? ObjectPut(value->value.object, name, name_length, member) : -1;
    // ObjectPut copies the name, so the parsed buffer is freed whether or not the put succeeded.
    json_free(name);
    if (placed != 0) {
      // After a failed put the member is still unlinked, so it is freed here; FreeTree ignores
      // null.
      FreeTree(member);
      break;
    }
    SkipBlanks(parser);
    if (Consume(parser, "}")) return value;
    if (!Consume(parser, ",")) break;
  }
  FreeTree(value);
  return nullptr;
}

// Same shape as ParseObject: pos is on '[' on entry and after ']' on success; [1,] fails because
// ParseValue finds no value before ']'.
JsonValue* ParseArray(Parser* parser, int depth) {
  JsonValue* value = Json_CreateArray();
  if (value == nullptr) return nullptr;
  ++parser->pos;  // '['
  SkipBlanks(parser);
  if (Consume(parser, "]")) return value;
  for (;;) {
    JsonValue* item = ParseValue(parser, depth + 1);
    if (item == nullptr || ArrayAppend(value->value.array, item) != 0) {
      FreeTree(item);
      break;
    }
    SkipBlanks(parser);
    if (Consume(parser, "]")) return value;
    if (!Consume(parser, ",")) break;
  }
  FreeTree(value);
  return nullptr;
}

// depth: the number of containers around the value.
JsonValue* ParseValue(Parser* parser, int depth) {
  SkipBlanks(parser);
  if (parser->pos >= parser->length) return nullptr;
  char c = parser->text[parser->pos];
  // Only containers count toward depth; a string, number or literal is read at any depth without
  // this check.
  if ((c == '{' || c == '[') && depth + 1 > kMaxNesting) return nullptr;
  switch (c) {
    case '{': return ParseObject(parser, depth);
    case '[': return ParseArray(parser, depth);
    case '"': {
      size_t length = 0;
      char* text = ParseQuoted(parser, &length);
      if (text == nullptr) return nullptr;
      // The node is built directly around the decoded buffer, without a second copy, and takes
      // ownership of text.
      JsonValue* value = NewValue(JSON_STRING);
      if (value == nullptr) {
        json_free(text);
        return nullptr;
      }
      value->value.string.chars = text;
      value->value.string.length = length;
      return value;
    }
    // Literals must match exactly and in lower case; "nul" or "True" fail.
    case 'n': return Consume(parser, "null") ? Json_CreateNull() : nullptr;
    case 't': return Consume(parser, "true") ? Json_CreateBoolean(1) : nullptr;
    case 'f': return Consume(parser, "false") ? Json_CreateBoolean(0) : nullptr;
    // Any other byte, digits and '-' included, is tried as a number, which fails when no number
    // character is there.
    default: return ParseNumber(parser);
  }
}

// Parses exactly length bytes: one value, optional blanks and nothing after, so "1 2" fails
// because pos stops before the "2".
JsonValue* ParseText(const char* text, size_t length) {
  if (text == nullptr) return nullptr;
  Parser parser{text, 0, length};
  // 2048 nested containers parse, 2049 do not.
  JsonValue* value = ParseValue(&parser, 0);
  if (value == nullptr) return nullptr;
  SkipBlanks(&parser);
  // Trailing bytes other than blanks fail the whole document and free the parsed value.
  if (parser.pos != parser.length) {
    FreeTree(value);
    return nullptr;
  }
  return value;
}

// Comments become blanks; strings are left as they are.
char* WithoutComments(const char* text, size_t length) {
  // Works on a copy of the same length and overwrites comment bytes with blanks, so the parser's
  // length stays valid.
  char* copy = CopyChars(text, length);
  if (copy == nullptr) return nullptr;
  size_t i = 0;
  while (i < length) {
    if (copy[i] == '"') {
      for (++i; i < length && copy[i] != '"'; ++i) {
        if (copy[i] == '\\') ++i;
      }
      // Steps past the closing quote; for an unterminated string i passes length and the loop
      // ends.
      ++i;
    } else if (copy[i] == '/' && i + 1 < length && copy[i + 1] == '*') {
      size_t close = i + 2;
      while (close + 1 < length && !(copy[close] == '*' && copy[close + 1] == '/')) ++close;
      // An unclosed block comment blanks everything up to the end of the text.
      size_t stop = close + 1 < length ? close + 2 : length;
      for (; i < stop; ++i) copy[i] = ' ';
    } else if (copy[i] == '/' && i + 1 < length && copy[i + 1] == '/') {
      // A line comment is blanked up to the newline, which is kept.
      for (; i < length && copy[i] != '\n'; ++i) copy[i] = ' ';
    } else {
      ++i;
    }
  }
  return copy;
}

// Reads the file with a limit of 64 MiB (67108864 bytes) through ReadFileLimited and parses it,
// with comments blanked when asked; any read failure gives null.
JsonValue* ParseFileText(const char* path, bool comments) {
  std::string text;
  if (path == nullptr || ReadFileLimited(path, 64u * 1024 * 1024, &text) != 0) return nullptr;
  // The document is the file's text up to a terminating zero, if it has one.
  size_t length = strlen(text.c_str());
  if (!comments) return ParseText(text.data(), length);
  char* stripped = WithoutComments(text.data(), length);
  if (stripped == nullptr) return nullptr;
  // Parsed with the original length, since blanking keeps the length.
  JsonValue* value = ParseText(stripped, length);
  json_free(stripped);
  return value;
}

// ---- serialiser --------------------------------------------------------------

// Writes into the buffer when there is one; always counts.
struct Writer {
  // A null buffer means count-only mode, as SizeOf uses it.
  char* buffer;
  size_t size;
  size_t used;
  bool pretty;
};

// Copies only when the bytes fit with at least one byte left for the terminator, but counts them
// either way, so used ends as the full text length even for a short buffer.
void Put(Writer* writer, const char* text, size_t length) {
  if (writer->buffer && writer->used + length < writer->size) memcpy(writer->buffer + writer->used, text, length);
  writer->used += length;
}

void PutText(Writer* writer, const char* text) { Put(writer, text, strlen(text)); }

// Four spaces per level in pretty output.
void Indent(Writer* writer, int level) {
  for (int i = 0; i < level; ++i) Put(writer, "    ", 4);
}

void PutString(Writer* writer, const char* text, size_t length) {
  Put(writer, "\"", 1);
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': Put(writer, "\\\"", 2); break;
      case '\\': Put(writer, "\\\\", 2); break;
      case '/': Put(writer, "\\/", 2); break;
      case '\b': Put(writer, "\\b", 2); break;
      case '\f': Put(writer, "\\f", 2); break;
      case '\n': Put(writer, "\\n", 2); break;
      case '\r': Put(writer, "\\r", 2); break;
      case '\t': Put(writer, "\\t", 2); break;
      default:
        if (c < 0x20) {
          char escaped[8];
          snprintf(escaped, sizeof(escaped), "\\u%04x", c);
          Put(writer, escaped, 6);
        } else {
          Put(writer, text + i, 1);
        }
    }
  }
  Put(writer, "\"", 1);
}

void PutValue(Writer* writer, const JsonValue* value, int level) {
  switch (value->type) {
    case JSON_NULL: PutText(writer, "null"); break;
    case JSON_BOOLEAN: PutText(writer, value->value.boolean ? "true" : "false"); break;
    case JSON_NUMBER: {
      char number[64];
      // 17 significant digits let a double read back unchanged: 3 prints as "3" and 0.1 as
      // "0.10000000000000001".
      snprintf(number, sizeof(number), "%1.17g", value->value.number);
      PutText(writer, number);
      break;
    }
    case JSON_STRING: PutString(writer, value->value.string.chars, value->value.string.length); break;
    // Compact output has no blanks; pretty output puts each item on its own line one level deeper
    // and the closing bracket at the parent's level, while an empty array stays "[]".
    case JSON_ARRAY: {
      const JsonArray* array = value->value.array;
      Put(writer, "[", 1);
      for (size_t i = 0; i < array->count; ++i) {
        if (i) Put(writer, ",", 1);
        if (writer->pretty) {
          Put(writer, "\n", 1);
          Indent(writer, level + 1);
        }
        PutValue(writer, array->items[i], level + 1);
      }
      if (writer->pretty && array->count) {
        Put(writer, "\n", 1);
        Indent(writer, level);
      }
      Put(writer, "]", 1);
      break;
    }
    case JSON_OBJECT: {
      const JsonObject* object = value->value.object;
      Put(writer, "{", 1);
      for (size_t i = 0; i < object->count; ++i) {
        if (i) Put(writer, ",", 1);
        if (writer->pretty) {
          Put(writer, "\n", 1);
          Indent(writer, level + 1);
        }
        // Names go through the same escaping as string values.
        PutString(writer, object->names[i], strlen(object->names[i]));
        Put(writer, writer->pretty ? ": " : ":", writer->pretty ? 2 : 1);
        PutValue(writer, object->values[i], level + 1);
      }
      if (writer->pretty && object->count) {
        Put(writer, "\n", 1);
        Indent(writer, level);
      }
      Put(writer, "}", 1);
      break;
    }
    default: break;
  }
}

// Size of the serialised text plus one for the terminating zero, found by a dry run, e.g. [1,2]
// gives 6; 0 for null or JSON_ERROR.
size_t SizeOf(const JsonValue* value, bool pretty) {
  if (value == nullptr || value->type == JSON_ERROR) return 0;
  Writer writer{nullptr, 0, 0, pretty};
  PutValue(&writer, value, 0);
  return writer.used + 1;
}

int WriteTo(const JsonValue* value, char* buffer, size_t size, bool pretty) {
  size_t needed = SizeOf(value, pretty);
  // The buffer must hold the whole text and its terminator; a smaller one is refused before
  // anything is written.
  if (needed == 0 || buffer == nullptr || size < needed) return -1;
  Writer writer{buffer, size, 0, pretty};
  PutValue(&writer, value, 0);
  // used ends at needed - 1, below size, so the terminator always fits.
  buffer[writer.used] = '\0';
  return 0;
}

// Allocates exactly the measured size through json_malloc; the caller frees the text with
// Json_FreeSerializedString.
char* ToString(const JsonValue* value, bool pretty) {
  size_t needed = SizeOf(value, pretty);
  if (needed == 0) return nullptr;
  char* text = static_cast<char*>(json_malloc(needed));
  if (text == nullptr) return nullptr;
  if (WriteTo(value, text, needed, pretty) != 0) {
    json_free(text);
    return nullptr;
  }
  return text;
}

// Serialises to memory first, then passes the text to WriteFileAtomic and returns its result; -1
// when serialising fails or path is null.
int ToFile(const JsonValue* value, const char* path, bool pretty) {
  char* text = ToString(value, pretty);
  if (text == nullptr || path == nullptr) {
    json_free(text);
    return -1;
  }
  int result = WriteFileAtomic(path, text, strlen(text));
  json_free(text);
  return result;
}

// ---- paths -----------------------------------------------------------------

// The object that holds the last part of a dotted path, and that part.
const JsonObject* WalkPath(const JsonObject* object, const char* path, const char** last) {
  // E.g. "a.b.c" walks into the objects a and b and leaves "c" in last; a path without a dot
  // returns the object itself with the whole path as last.
  if (object == nullptr || path == nullptr) return nullptr;
  const char* dot;
  while ((dot = strchr(path, '.')) != nullptr) {
    long found = FindName(object, path, static_cast<size_t>(dot - path));
    // Each part before the last must name a member that is an object; a missing member or one of
    // another type ends the walk with null, and a name that itself contains a dot cannot be
    // reached.
    if (found < 0 || object->values[found]->type != JSON_OBJECT) return nullptr;
    object = object->values[found]->value.object;
    path = dot + 1;
  }
  *last = path;
  return object;
}

// ---- validation and comparison --------------------------------------------------

int Validate(const JsonValue* schema, const JsonValue* value) {
  // Returns 0 when value fits the template schema, -1 otherwise.
  if (schema == nullptr || value == nullptr) return -1;
  // A null in the template accepts any value of any type.
  if (schema->type == JSON_NULL) return 0;
  // Otherwise the types must match; for strings, numbers and booleans the type is all that is
  // checked, not the contents.
  if (schema->type != value->type) return -1;
  switch (schema->type) {
    case JSON_ARRAY: {
      const JsonArray* pattern = schema->value.array;
      const JsonArray* items = value->value.array;
      // An empty template array accepts any array.
      if (pattern->count == 0) return 0;
      for (size_t i = 0; i < items->count; ++i) {
        // Item i is checked against template item i, and items past the template's end against its
        // last item: template [string, number] and value ["a", 1, 2] check 2 against number. An
        // empty value array passes.
        size_t which = i < pattern->count ? i : pattern->count - 1;
        if (Validate(pattern->items[which], items->items[i]) != 0) return -1;
      }
      return 0;
    }
    case JSON_OBJECT: {
      const JsonObject* pattern = schema->value.object;
      const JsonObject* members = value->value.object;
      // An empty template object accepts any object.
      if (pattern->count == 0) return 0;
      // Quick refusal: names are unique, so fewer members than template names means one is
      // missing.
      if (members->count < pattern->count) return -1;
      for (size_t i = 0; i < pattern->count; ++i) {
        long found = FindName(members, pattern->names[i], strlen(pattern->names[i]));
        // Every template name must be present with a fitting value; extra members in the value are
        // allowed.
        if (found < 0 || Validate(pattern->values[i], members->values[found]) != 0) return -1;
      }
      return 0;
    }
    default: return 0;
  }
}

// Deep equality: 1 when equal, 0 otherwise, including for a null argument or differing types.
int Equals(const JsonValue* a, const JsonValue* b) {
  if (a == nullptr || b == nullptr || a->type != b->type) return 0;
  switch (a->type) {
    case JSON_NULL: return 1;
    // Booleans compare by truth, though the creators always store 0 or 1.
    case JSON_BOOLEAN: return (a->value.boolean != 0) == (b->value.boolean != 0);
    case JSON_NUMBER: return std::fabs(a->value.number - b->value.number) < kNumberTolerance;
    case JSON_STRING:
      // Strings compare by length and bytes, so embedded zero bytes count.
      return a->value.string.length == b->value.string.length &&
             memcmp(a->value.string.chars, b->value.string.chars, a->value.string.length) == 0;
    case JSON_ARRAY: {
      const JsonArray* x = a->value.array;
      const JsonArray* y = b->value.array;
      // Arrays must match item by item, in order.
      if (x->count != y->count) return 0;
      for (size_t i = 0; i < x->count; ++i) {
        if (!Equals(x->items[i], y->items[i])) return 0;
      }
      return 1;
    }
    case JSON_OBJECT: {
      const JsonObject* x = a->value.object;
      const JsonObject* y = b->value.object;
      // Objects match regardless of member order: names are unique in each, so equal counts plus
      // every name of a found in b with an equal value means the same members.
      if (x->count != y->count) return 0;
      for (size_t i = 0; i < x->count; ++i) {
        long found = FindName(y, x->names[i], strlen(x->names[i]));
        if (found < 0 || !Equals(x->values[i], y->values[found])) return 0;
      }
      return 1;
    }
    default: return 0;
  }
}
}  // namespace

// ---- public: allocation, creation ------------------------------------------------

void Json_SetAllocationFunctions(JsonMallocFn malloc_fn, JsonFreeFn free_fn) {
  // A null pointer restores the standard function. Set these before creating values, since each
  // block is later freed through whatever free function is set at that moment.
  json_malloc = malloc_fn ? malloc_fn : malloc;
  json_free = free_fn ? free_fn : free;
}

JsonValue* Json_CreateNull() { return NewValue(JSON_NULL); }

JsonValue* Json_CreateString(const char* text) {
  // Null text gives null; otherwise the text up to its zero byte is copied.
  return text ? Json_CreateStringWithLength(text, strlen(text)) : nullptr;
}

// Copies exactly length bytes, which may include zero bytes, and stores the length beside them.
JsonValue* Json_CreateStringWithLength(const char* text, size_t length) {
  if (text == nullptr) return nullptr;
  JsonValue* value = NewValue(JSON_STRING);
  if (value == nullptr) return nullptr;
  value->value.string.chars = CopyChars(text, length);
  if (value->value.string.chars == nullptr) {
    json_free(value);
    return nullptr;
  }
  value->value.string.length = length;
  return value;
}

JsonValue* Json_CreateNumber(double number) {
  // JSON has no text for NaN or infinity.
  if (!std::isfinite(number)) return nullptr;
  JsonValue* value = NewValue(JSON_NUMBER);
  if (value) value->value.number = number;
  return value;
}

JsonValue* Json_CreateBoolean(int flag) {
  JsonValue* value = NewValue(JSON_BOOLEAN);
  // Any nonzero flag is stored as 1.
  if (value) value->value.boolean = flag ? 1 : 0;
  return value;
}

JsonValue* Json_CreateObject() {
  JsonValue* value = NewValue(JSON_OBJECT);
  if (value == nullptr) return nullptr;
  // The body is allocated separately; if that fails the node is released with json_free directly,
  // since FreeTree would read the null body.
  value->value.object = static_cast<JsonObject*>(json_malloc(sizeof(JsonObject)));
  if (value->value.object == nullptr) {
    json_free(value);
    return nullptr;
  }
  memset(value->value.object, 0, sizeof(JsonObject));
  // This back pointer is what ObjectPut gives members as their parent and where CanAdopt starts
  // its walk.
  value->value.object->wrapping = value;
  return value;
}

JsonValue* Json_CreateArray() {
  JsonValue* value = NewValue(JSON_ARRAY);
  if (value == nullptr) return nullptr;
  value->value.array = static_cast<JsonArray*>(json_malloc(sizeof(JsonArray)));
  if (value->value.array == nullptr) {
    json_free(value);
    return nullptr;
  }
  memset(value->value.array, 0, sizeof(JsonArray));
  value->value.array->wrapping = value;
  return value;
}

// Builds a new, parentless tree with the same content; on any failure everything made so far is
// freed and null is returned.
JsonValue* Json_DeepCopy(const JsonValue* value) {
  if (value == nullptr) return nullptr;
  switch (value->type) {
    case JSON_NULL: return Json_CreateNull();
    case JSON_BOOLEAN: return Json_CreateBoolean(value->value.boolean);
    case JSON_NUMBER: return Json_CreateNumber(value->value.number);
    case JSON_STRING: return Json_CreateStringWithLength(value->value.string.chars, value->value.string.length);
    case JSON_ARRAY: {
      JsonValue* copy = Json_CreateArray();
      if (copy == nullptr) return nullptr;
      for (size_t i = 0; i < value->value.array->count; ++i) {
        JsonValue* item = Json_DeepCopy(value->value.array->items[i]);
        if (item == nullptr || ArrayAppend(copy->value.array, item) != 0) {
          FreeTree(item);
          FreeTree(copy);
          return nullptr;
        }
      }
      return copy;
    }
    case JSON_OBJECT: {
      JsonValue* copy = Json_CreateObject();
      if (copy == nullptr) return nullptr;
      const JsonObject* object = value->value.object;
      for (size_t i = 0; i < object->count; ++i) {
        JsonValue* member = Json_DeepCopy(object->values[i]);
        if (member == nullptr ||
            ObjectPut(copy->value.object, object->names[i], strlen(object->names[i]), member) != 0) {
          FreeTree(member);
          FreeTree(copy);
          return nullptr;
        }
      }
      return copy;
    }
    // JSON_ERROR and unknown types have no copy.
    default: return nullptr;
  }
}

void Json_Free(JsonValue* value) {
  // A value inside a container is freed with its container.
  if (value == nullptr || value->parent != nullptr) return;
  FreeTree(value);
}

// ---- public: inspection --------------------------------------------------------

JsonValueType Json_Type(const JsonValue* value) { return value ? value->type : JSON_ERROR; }
// The parent is the container's wrapping value; Json_AsObject or Json_AsArray reach its body.
JsonValue* Json_Parent(const JsonValue* value) { return value ? value->parent : nullptr; }
JsonObject* Json_AsObject(const JsonValue* value) {
  return (value && value->type == JSON_OBJECT) ? value->value.object : nullptr;
}
JsonArray* Json_AsArray(const JsonValue* value) {
  return (value && value->type == JSON_ARRAY) ? value->value.array : nullptr;
}
const char* Json_AsString(const JsonValue* value) {
  return (value && value->type == JSON_STRING) ? value->value.string.chars : nullptr;
}
size_t Json_StringLength(const JsonValue* value) {
  return (value && value->type == JSON_STRING) ? value->value.string.length : 0;
}
// Gives 0 both for a real zero and for a missing or non-number value; Json_Type or the has-type
// helpers tell them apart.
double Json_AsNumber(const JsonValue* value) {
  return (value && value->type == JSON_NUMBER) ? value->value.number : 0;
}
// -1 for a missing or non-boolean value, distinct from both true (1) and false (0).
int Json_AsBoolean(const JsonValue* value) {
  return (value && value->type == JSON_BOOLEAN) ? value->value.boolean : -1;
}

int Json_WholeNumber(double number, int64_t min, int64_t max, int64_t* out) {
  // Every whole double within +-2^53 converts to int64_t exactly; the
  // comparison is false for NaN as well.
  constexpr double kExactLimit = 9007199254740992.0;
  if (out == nullptr || !(number >= -kExactLimit && number <= kExactLimit)) return -1;
  // Fractions fail: with the range 0 to 5, 3.0 gives 3, while 3.5 or 6.0 give -1.
  if (number != std::trunc(number)) return -1;
  int64_t whole = static_cast<int64_t>(number);
  if (whole < min || whole > max) return -1;
  *out = whole;
  return 0;
}

// Accepts an optional leading '-' and then only decimal digits, so "+5", " 5", "5.0" and "-" all
// fail.
int Json_WholeText(const char* text, int64_t min, int64_t max, int64_t* out) {
  if (text == nullptr || out == nullptr) return -1;
  const char* digits = text[0] == '-' ? text + 1 : text;
  if (*digits == '\0') return -1;
  for (const char* at = digits; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') return -1;
  }
  // long long, not long: the same 64 bits on both builds.
  errno = 0;
  char* end = nullptr;
  long long whole = strtoll(text, &end, 10);
  // errno catches text beyond the long long range, e.g. "99999999999999999999", before the min and
  // max test.
  if (errno != 0 || *end != '\0' || whole < min || whole > max) return -1;
  *out = whole;
  return 0;
}
// Returns the JsonValue that owns the body, e.g. for Json_Free or Json_SerializeToString.
JsonValue* Json_ObjectWrappingValue(const JsonObject* object) { return object ? object->wrapping : nullptr; }
JsonValue* Json_ArrayWrappingValue(const JsonArray* array) { return array ? array->wrapping : nullptr; }

// ---- public: parse and serialise ---------------------------------------------------

JsonValue* Json_ParseString(const char* text) { return text ? ParseText(text, strlen(text)) : nullptr; }

// Blanks the comments in a copy and parses that; the copy keeps the original length.
JsonValue* Json_ParseStringWithComments(const char* text) {
  if (text == nullptr) return nullptr;
  size_t length = strlen(text);
  char* stripped = WithoutComments(text, length);
  if (stripped == nullptr) return nullptr;
  JsonValue* value = ParseText(stripped, length);
  json_free(stripped);
  return value;
}

JsonValue* Json_ParseFile(const char* path) { return ParseFileText(path, false); }
JsonValue* Json_ParseFileWithComments(const char* path) { return ParseFileText(path, true); }

// The size functions include the terminator; the string forms are freed with
// Json_FreeSerializedString.
size_t Json_SerializationSize(const JsonValue* value) { return SizeOf(value, false); }
int Json_SerializeToBuffer(const JsonValue* value, char* buffer, size_t size) {
  return WriteTo(value, buffer, size, false);
}
char* Json_SerializeToString(const JsonValue* value) { return ToString(value, false); }
int Json_SerializeToFile(const JsonValue* value, const char* path) { return ToFile(value, path, false); }
size_t Json_SerializationSizePretty(const JsonValue* value) { return SizeOf(value, true); }
int Json_SerializeToBufferPretty(const JsonValue* value, char* buffer, size_t size) {
  return WriteTo(value, buffer, size, true);
}
char* Json_SerializeToStringPretty(const JsonValue* value) { return ToString(value, true); }
int Json_SerializeToFilePretty(const JsonValue* value, const char* path) { return ToFile(value, path, true); }
// Frees through json_free, the same pointer ToString allocated through.
void Json_FreeSerializedString(char* text) {
  if (text) json_free(text);
}

// ---- public: objects ------------------------------------------------------------

JsonValue* Json_ObjectGetValue(const JsonObject* object, const char* name) {
  // Lookup by exact name; the member returned is still owned by the object, so Json_Free ignores
  // it.
  if (object == nullptr || name == nullptr) return nullptr;
  long found = FindName(object, name, strlen(name));
  return found < 0 ? nullptr : object->values[found];
}
const char* Json_ObjectGetString(const JsonObject* object, const char* name) {
  return Json_AsString(Json_ObjectGetValue(object, name));
}
// Like the As functions, the typed getters return null, 0 or -1 when the member is missing or of
// another type.
double Json_ObjectGetNumber(const JsonObject* object, const char* name) {
  return Json_AsNumber(Json_ObjectGetValue(object, name));
}
JsonObject* Json_ObjectGetObject(const JsonObject* object, const char* name) {
  return Json_AsObject(Json_ObjectGetValue(object, name));
}
JsonArray* Json_ObjectGetArray(const JsonObject* object, const char* name) {
  return Json_AsArray(Json_ObjectGetValue(object, name));
}
int Json_ObjectGetBoolean(const JsonObject* object, const char* name) {
  return Json_AsBoolean(Json_ObjectGetValue(object, name));
}

// E.g. "net.ip" reads the member ip of the object member net; any missing part yields null.
JsonValue* Json_ObjectDotGetValue(const JsonObject* object, const char* path) {
  const char* last = nullptr;
  const JsonObject* holder = WalkPath(object, path, &last);
  return holder ? Json_ObjectGetValue(holder, last) : nullptr;
}
const char* Json_ObjectDotGetString(const JsonObject* object, const char* path) {
  return Json_AsString(Json_ObjectDotGetValue(object, path));
}
double Json_ObjectDotGetNumber(const JsonObject* object, const char* path) {
  return Json_AsNumber(Json_ObjectDotGetValue(object, path));
}
JsonObject* Json_ObjectDotGetObject(const JsonObject* object, const char* path) {
  return Json_AsObject(Json_ObjectDotGetValue(object, path));
}
JsonArray* Json_ObjectDotGetArray(const JsonObject* object, const char* path) {
  return Json_AsArray(Json_ObjectDotGetValue(object, path));
}
int Json_ObjectDotGetBoolean(const JsonObject* object, const char* path) {
  return Json_AsBoolean(Json_ObjectDotGetValue(object, path));
}

// Takes ownership of value only on success; on failure the caller still owns it. An existing name
// is replaced and its old value freed.
int Json_ObjectSetValue(JsonObject* object, const char* name, JsonValue* value) {
  if (name == nullptr) return -1;
  return ObjectPut(object, name, strlen(name), value);
}
int Json_ObjectSetString(JsonObject* object, const char* name, const char* text) {
  // The setters create the value themselves and free it again when it cannot be placed; a null
  // text makes Json_CreateString fail, and the setter returns -1.
  return PlaceOrFree(Json_CreateString(text), [&](JsonValue* v) { return Json_ObjectSetValue(object, name, v); });
}
int Json_ObjectSetNumber(JsonObject* object, const char* name, double number) {
  return PlaceOrFree(Json_CreateNumber(number), [&](JsonValue* v) { return Json_ObjectSetValue(object, name, v); });
}
int Json_ObjectSetBoolean(JsonObject* object, const char* name, int flag) {
  return PlaceOrFree(Json_CreateBoolean(flag), [&](JsonValue* v) { return Json_ObjectSetValue(object, name, v); });
}
int Json_ObjectSetNull(JsonObject* object, const char* name) {
  return PlaceOrFree(Json_CreateNull(), [&](JsonValue* v) { return Json_ObjectSetValue(object, name, v); });
}

int Json_ObjectDotSetValue(JsonObject* object, const char* path, JsonValue* value) {
  // The cycle check runs against the top object before anything is created, so a refused value
  // leaves the tree unchanged.
  if (object == nullptr || path == nullptr || !CanAdopt(object->wrapping, value)) return -1;
  // Objects created on the way are removed again when the value cannot be placed.
  JsonObject* created_in = nullptr;
  const char* created_name = nullptr;
  size_t created_length = 0;
  JsonObject* current = object;
  const char* dot;
  while ((dot = strchr(path, '.')) != nullptr) {
    size_t length = static_cast<size_t>(dot - path);
    // Existing parts that are objects are reused; a part naming a member of another type fails.
    long found = FindName(current, path, length);
    JsonValue* child = found >= 0 ? current->values[found] : nullptr;
    if (child == nullptr) {
      child = Json_CreateObject();
      if (child == nullptr || ObjectPut(current, path, length, child) != 0) {
        FreeTree(child);
        goto undo;
      }
      // Only the first object created is remembered: later ones sit inside it, so removing it
      // removes them all.
      if (created_in == nullptr) {
        created_in = current;
        created_name = path;
        created_length = length;
      }
    } else if (child->type != JSON_OBJECT) {
      goto undo;
    }
    current = child->value.object;
    path = dot + 1;
  }
  // E.g. path "a.b.c" with only a present creates b inside a and puts c in b; if that last put
  // fails, b is removed from a again.
  if (Json_ObjectSetValue(current, path, value) == 0) return 0;
undo:
  if (created_in) {
    long found = FindName(created_in, created_name, created_length);
    // RemoveAt frees the created object along with everything created inside it.
    if (found >= 0) RemoveAt(created_in, static_cast<size_t>(found));
  }
  return -1;
}
int Json_ObjectDotSetString(JsonObject* object, const char* path, const char* text) {
  return PlaceOrFree(Json_CreateString(text), [&](JsonValue* v) { return Json_ObjectDotSetValue(object, path, v); });
}
int Json_ObjectDotSetNumber(JsonObject* object, const char* path, double number) {
  return PlaceOrFree(Json_CreateNumber(number), [&](JsonValue* v) { return Json_ObjectDotSetValue(object, path, v); });
}
int Json_ObjectDotSetBoolean(JsonObject* object, const char* path, int flag) {
  return PlaceOrFree(Json_CreateBoolean(flag), [&](JsonValue* v) { return Json_ObjectDotSetValue(object, path, v); });
}
int Json_ObjectDotSetNull(JsonObject* object, const char* path) {
  return PlaceOrFree(Json_CreateNull(), [&](JsonValue* v) { return Json_ObjectDotSetValue(object, path, v); });
}

int Json_ObjectRemove(JsonObject* object, const char* name) {
  if (object == nullptr || name == nullptr) return -1;
  long found = FindName(object, name, strlen(name));
  if (found < 0) return -1;
  // The removed member and its tree are freed; later members keep their order.
  RemoveAt(object, static_cast<size_t>(found));
  return 0;
}

int Json_ObjectDotRemove(JsonObject* object, const char* path) {
  const char* last = nullptr;
  const JsonObject* holder = WalkPath(object, path, &last);
  // The const_cast is needed because WalkPath works on const objects; the holder lies inside the
  // non-const object passed in.
  return holder ? Json_ObjectRemove(const_cast<JsonObject*>(holder), last) : -1;
}

// Empties the object but keeps its arrays and capacity (see ClearObject).
int Json_ObjectClear(JsonObject* object) {
  if (object == nullptr) return -1;
  ClearObject(object);
  return 0;
}

size_t Json_ObjectGetCount(const JsonObject* object) { return object ? object->count : 0; }
// Index access follows insertion order; an out-of-range index gives null.
const char* Json_ObjectGetName(const JsonObject* object, size_t index) {
  return (object && index < object->count) ? object->names[index] : nullptr;
}
JsonValue* Json_ObjectGetValueAt(const JsonObject* object, size_t index) {
  return (object && index < object->count) ? object->values[index] : nullptr;
}
int Json_ObjectHasValue(const JsonObject* object, const char* name) {
  return Json_ObjectGetValue(object, name) != nullptr ? 1 : 0;
}
int Json_ObjectHasValueOfType(const JsonObject* object, const char* name, JsonValueType type) {
  const JsonValue* value = Json_ObjectGetValue(object, name);
  return (value && value->type == type) ? 1 : 0;
}
int Json_ObjectDotHasValue(const JsonObject* object, const char* path) {
  return Json_ObjectDotGetValue(object, path) != nullptr ? 1 : 0;
}
int Json_ObjectDotHasValueOfType(const JsonObject* object, const char* path, JsonValueType type) {
  const JsonValue* value = Json_ObjectDotGetValue(object, path);
  return (value && value->type == type) ? 1 : 0;
}

// ---- public: arrays -------------------------------------------------------------

JsonValue* Json_ArrayGetValue(const JsonArray* array, size_t index) {
  // Items returned stay owned by the array.
  return (array && index < array->count) ? array->items[index] : nullptr;
}
const char* Json_ArrayGetString(const JsonArray* array, size_t index) {
  return Json_AsString(Json_ArrayGetValue(array, index));
}
double Json_ArrayGetNumber(const JsonArray* array, size_t index) {
  return Json_AsNumber(Json_ArrayGetValue(array, index));
}
JsonObject* Json_ArrayGetObject(const JsonArray* array, size_t index) {
  return Json_AsObject(Json_ArrayGetValue(array, index));
}
JsonArray* Json_ArrayGetArray(const JsonArray* array, size_t index) {
  return Json_AsArray(Json_ArrayGetValue(array, index));
}
int Json_ArrayGetBoolean(const JsonArray* array, size_t index) {
  return Json_AsBoolean(Json_ArrayGetValue(array, index));
}
size_t Json_ArrayGetCount(const JsonArray* array) { return array ? array->count : 0; }

// Same ownership rule as for objects: the array owns value only when 0 is returned.
int Json_ArrayAppendValue(JsonArray* array, JsonValue* value) { return ArrayAppend(array, value); }
int Json_ArrayAppendString(JsonArray* array, const char* text) {
  return PlaceOrFree(Json_CreateString(text), [&](JsonValue* v) { return ArrayAppend(array, v); });
}
int Json_ArrayAppendNumber(JsonArray* array, double number) {
  return PlaceOrFree(Json_CreateNumber(number), [&](JsonValue* v) { return ArrayAppend(array, v); });
}
int Json_ArrayAppendBoolean(JsonArray* array, int flag) {
  return PlaceOrFree(Json_CreateBoolean(flag), [&](JsonValue* v) { return ArrayAppend(array, v); });
}
int Json_ArrayAppendNull(JsonArray* array) {
  return PlaceOrFree(Json_CreateNull(), [&](JsonValue* v) { return ArrayAppend(array, v); });
}

// The old item at index is freed; the new one must be parentless and must not be an ancestor of
// the array.
int Json_ArrayReplaceValue(JsonArray* array, size_t index, JsonValue* value) {
  if (array == nullptr || index >= array->count || !CanAdopt(array->wrapping, value)) return -1;
  FreeTree(array->items[index]);
  array->items[index] = value;
  value->parent = array->wrapping;
  return 0;
}
int Json_ArrayReplaceString(JsonArray* array, size_t index, const char* text) {
  return PlaceOrFree(Json_CreateString(text), [&](JsonValue* v) { return Json_ArrayReplaceValue(array, index, v); });
}
int Json_ArrayReplaceNumber(JsonArray* array, size_t index, double number) {
  return PlaceOrFree(Json_CreateNumber(number), [&](JsonValue* v) { return Json_ArrayReplaceValue(array, index, v); });
}
int Json_ArrayReplaceBoolean(JsonArray* array, size_t index, int flag) {
  return PlaceOrFree(Json_CreateBoolean(flag), [&](JsonValue* v) { return Json_ArrayReplaceValue(array, index, v); });
}
int Json_ArrayReplaceNull(JsonArray* array, size_t index) {
  return PlaceOrFree(Json_CreateNull(), [&](JsonValue* v) { return Json_ArrayReplaceValue(array, index, v); });
}

int Json_ArrayRemove(JsonArray* array, size_t index) {
  if (array == nullptr || index >= array->count) return -1;
  FreeTree(array->items[index]);
  // Later items move down one slot, so every index above the removed one drops by one.
  memmove(array->items + index, array->items + index + 1, (array->count - index - 1) * sizeof(JsonValue*));
  --array->count;
  return 0;
}

// Frees every item but keeps the items array and its capacity for reuse.
int Json_ArrayClear(JsonArray* array) {
  if (array == nullptr) return -1;
  ClearArray(array);
  return 0;
}

// ---- public: validation and comparison -------------------------------------------

int Json_Validate(const JsonValue* schema, const JsonValue* value) { return Validate(schema, value); }
int Json_Equals(const JsonValue* a, const JsonValue* b) { return Equals(a, b); }
