// A small JSON value library of its own for the PLC modem's parameter files:
// a tree of typed values with a parser, a serialiser, typed getters and
// setters on objects and arrays (also by dotted paths such as "a.b.c"),
// validation against a template and deep comparison. Every value knows its
// parent; a value set into an object or array belongs to it from then on.
// Memory comes from the allocation hooks (the system allocator by default).
// Results: 0 success, -1 failure; predicates 1 / 0; lookups give null when absent.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum JsonValueType {
  JSON_ERROR = -1,
  JSON_NULL = 1,
  JSON_STRING = 2,
  JSON_NUMBER = 3,
  JSON_OBJECT = 4,
  JSON_ARRAY = 5,
  JSON_BOOLEAN = 6,
};

struct JsonValue;
struct JsonObject;
struct JsonArray;

typedef void* (*JsonMallocFn)(size_t size);
typedef void (*JsonFreeFn)(void* block);
// Null restores the system allocator. Change them only while no value exists.
void Json_SetAllocationFunctions(JsonMallocFn malloc_fn, JsonFreeFn free_fn);

// Creating and freeing. Strings are copied; a number must be finite.
JsonValue* Json_CreateNull();
JsonValue* Json_CreateString(const char* text);
JsonValue* Json_CreateStringWithLength(const char* text, size_t length);
JsonValue* Json_CreateNumber(double number);
JsonValue* Json_CreateBoolean(int flag);
JsonValue* Json_CreateObject();
JsonValue* Json_CreateArray();
JsonValue* Json_DeepCopy(const JsonValue* value);
// Frees a value that belongs to no container, with everything below it.
void Json_Free(JsonValue* value);

// Inspecting a value.
JsonValueType Json_Type(const JsonValue* value);
JsonValue* Json_Parent(const JsonValue* value);
JsonObject* Json_AsObject(const JsonValue* value);
JsonArray* Json_AsArray(const JsonValue* value);
const char* Json_AsString(const JsonValue* value);
size_t Json_StringLength(const JsonValue* value);
double Json_AsNumber(const JsonValue* value);  // 0 when not a number
int Json_AsBoolean(const JsonValue* value);    // -1 when not a boolean

// Whole numbers out of received JSON (this library's numbers, cJSON's
// valuedouble, decimal texts), read the same on 32- and 64-bit builds: the
// value is checked against [min, max] before it is converted, so a number
// past 2^31 never goes through a 32-bit long. 0 with the value in out; -1,
// out untouched, for a number that is not finite, not whole (a reader that
// takes the whole part passes trunc(number)) or outside the range.
int Json_WholeNumber(double number, int64_t min, int64_t max, int64_t* out);
// The same for a decimal text: an optional '-' and digits, nothing else.
int Json_WholeText(const char* text, int64_t min, int64_t max, int64_t* out);
JsonValue* Json_ObjectWrappingValue(const JsonObject* object);
JsonValue* Json_ArrayWrappingValue(const JsonArray* array);

// Parsing (null when the text is no JSON document or nests deeper than 2048 levels).
JsonValue* Json_ParseString(const char* text);
JsonValue* Json_ParseStringWithComments(const char* text);  // also /* */ and // comments
JsonValue* Json_ParseFile(const char* path);                // device path
JsonValue* Json_ParseFileWithComments(const char* path);

// Serialising, compact or pretty-printed (four blanks per level). A size is
// the bytes needed including the terminating zero (0 on failure). Strings
// from SerializeToString are freed with Json_FreeSerializedString.
size_t Json_SerializationSize(const JsonValue* value);
int Json_SerializeToBuffer(const JsonValue* value, char* buffer, size_t size);
char* Json_SerializeToString(const JsonValue* value);
int Json_SerializeToFile(const JsonValue* value, const char* path);
size_t Json_SerializationSizePretty(const JsonValue* value);
int Json_SerializeToBufferPretty(const JsonValue* value, char* buffer, size_t size);
char* Json_SerializeToStringPretty(const JsonValue* value);
int Json_SerializeToFilePretty(const JsonValue* value, const char* path);
void Json_FreeSerializedString(char* text);

// Objects: by name, or by dotted path ("a.b.c"; setting creates the objects on the way).
JsonValue* Json_ObjectGetValue(const JsonObject* object, const char* name);
const char* Json_ObjectGetString(const JsonObject* object, const char* name);
double Json_ObjectGetNumber(const JsonObject* object, const char* name);
JsonObject* Json_ObjectGetObject(const JsonObject* object, const char* name);
JsonArray* Json_ObjectGetArray(const JsonObject* object, const char* name);
int Json_ObjectGetBoolean(const JsonObject* object, const char* name);
JsonValue* Json_ObjectDotGetValue(const JsonObject* object, const char* path);
const char* Json_ObjectDotGetString(const JsonObject* object, const char* path);
double Json_ObjectDotGetNumber(const JsonObject* object, const char* path);
JsonObject* Json_ObjectDotGetObject(const JsonObject* object, const char* path);
JsonArray* Json_ObjectDotGetArray(const JsonObject* object, const char* path);
int Json_ObjectDotGetBoolean(const JsonObject* object, const char* path);

// Setting replaces a member of that name. SetValue takes the value over on success.
int Json_ObjectSetValue(JsonObject* object, const char* name, JsonValue* value);
int Json_ObjectSetString(JsonObject* object, const char* name, const char* text);
int Json_ObjectSetNumber(JsonObject* object, const char* name, double number);
int Json_ObjectSetBoolean(JsonObject* object, const char* name, int flag);
int Json_ObjectSetNull(JsonObject* object, const char* name);
int Json_ObjectDotSetValue(JsonObject* object, const char* path, JsonValue* value);
int Json_ObjectDotSetString(JsonObject* object, const char* path, const char* text);
int Json_ObjectDotSetNumber(JsonObject* object, const char* path, double number);
int Json_ObjectDotSetBoolean(JsonObject* object, const char* path, int flag);
int Json_ObjectDotSetNull(JsonObject* object, const char* path);

int Json_ObjectRemove(JsonObject* object, const char* name);
int Json_ObjectDotRemove(JsonObject* object, const char* path);
int Json_ObjectClear(JsonObject* object);
size_t Json_ObjectGetCount(const JsonObject* object);
const char* Json_ObjectGetName(const JsonObject* object, size_t index);
JsonValue* Json_ObjectGetValueAt(const JsonObject* object, size_t index);
int Json_ObjectHasValue(const JsonObject* object, const char* name);
int Json_ObjectHasValueOfType(const JsonObject* object, const char* name, JsonValueType type);
int Json_ObjectDotHasValue(const JsonObject* object, const char* path);
int Json_ObjectDotHasValueOfType(const JsonObject* object, const char* path, JsonValueType type);

// Arrays. Removing an item moves the later ones down.
JsonValue* Json_ArrayGetValue(const JsonArray* array, size_t index);
const char* Json_ArrayGetString(const JsonArray* array, size_t index);
double Json_ArrayGetNumber(const JsonArray* array, size_t index);
JsonObject* Json_ArrayGetObject(const JsonArray* array, size_t index);
JsonArray* Json_ArrayGetArray(const JsonArray* array, size_t index);
int Json_ArrayGetBoolean(const JsonArray* array, size_t index);
size_t Json_ArrayGetCount(const JsonArray* array);
int Json_ArrayAppendValue(JsonArray* array, JsonValue* value);
int Json_ArrayAppendString(JsonArray* array, const char* text);
int Json_ArrayAppendNumber(JsonArray* array, double number);
int Json_ArrayAppendBoolean(JsonArray* array, int flag);
int Json_ArrayAppendNull(JsonArray* array);
int Json_ArrayReplaceValue(JsonArray* array, size_t index, JsonValue* value);
int Json_ArrayReplaceString(JsonArray* array, size_t index, const char* text);
int Json_ArrayReplaceNumber(JsonArray* array, size_t index, double number);
int Json_ArrayReplaceBoolean(JsonArray* array, size_t index, int flag);
int Json_ArrayReplaceNull(JsonArray* array, size_t index);
int Json_ArrayRemove(JsonArray* array, size_t index);
int Json_ArrayClear(JsonArray* array);

// 0 when value matches the template, else -1: a null template matches
// anything, otherwise the types must match; an empty template object or array
// matches any; a template object's every member must be in the value (with a
// matching value); array items match the template item at their index (the
// last one past its end).
int Json_Validate(const JsonValue* schema, const JsonValue* value);
// 1 when both trees hold the same (numbers within 0.000001), else 0.
int Json_Equals(const JsonValue* a, const JsonValue* b);
