// Parsing of a layer line's "id=value" settings.
#include "ParamDict.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ncnn {
namespace {
// Ids at or below this value mark an array setting: setting n is written with id kArrayBase - n,
// so -23300 is array 0 and -23305 is array 5.
constexpr int kArrayBase = -23300;
// Largest element count an array may declare; a larger count is refused before any element is
// read.
constexpr int kMaxArray = 4096;

// Any '.', 'e' or 'E' makes the text a float, so "1e3" is read as a float and "1000" as an
// integer.
bool IsFloatText(const std::string& text) { return text.find_first_of(".eE") != std::string::npos; }

bool ParseInt(const std::string& text, int* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long value = strtol(text.c_str(), &end, 10);
  // Fails on trailing characters, on overflow reported by strtol through errno, and on values
  // outside the 32-bit int range, so "12x" and "3000000000" are both refused.
  if (errno != 0 || *end != '\0' || value < -2147483647L - 1 || value > 2147483647L) return false;
  *out = static_cast<int>(value);
  return true;
}

bool ParseFloat(const std::string& text, float* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  float value = strtof(text.c_str(), &end);
  // Fails on trailing characters and on a NaN result.
  if (*end != '\0' || std::isnan(value)) return false;
  *out = value;
  return true;
}

// One number of either kind, as a float.
bool ParseNumber(const std::string& text, float* out) {
  // An array element is read by the same int-or-float rule as a scalar, and an integer element is
  // stored as a float.
  if (IsFloatText(text)) return ParseFloat(text, out);
  int value;
  if (!ParseInt(text, &value)) return false;
  *out = static_cast<float>(value);
  return true;
}
}  // namespace

bool ParamDict::parse(const std::vector<std::string>& tokens, std::string* error) {
  // Settings from an earlier line are dropped, so the dict holds only the tokens passed in this
  // call.
  values_.clear();
  for (const std::string& token : tokens) {
    size_t equals = token.find('=');
    int id;
    // A token with no '=' or with a non-integer id ends parsing with an error.
    if (equals == std::string::npos || !ParseInt(token.substr(0, equals), &id)) {
      *error = "bad setting \"" + token + "\"";
      return false;
    }
    std::string text = token.substr(equals + 1);
    Value value;
    if (id <= kArrayBase) {
      // Turns the array id into its setting index, e.g. -23302 becomes 2.
      id = kArrayBase - id;
      value.is_array = true;
      size_t comma = text.find(',');
      int count;
      // The count is the text before the first comma; with no comma it is the whole text, so "0"
      // gives an empty array and leaves at at npos.
      if (!ParseInt(text.substr(0, comma), &count) || count < 0 || count > kMaxArray) {
        *error = "bad array count in \"" + token + "\"";
        return false;
      }
      // at always points at the comma that comes before the next element.
      size_t at = comma;
      for (int n = 0; n < count; ++n) {
        if (at == std::string::npos) {
          *error = "array shorter than its count in \"" + token + "\"";
          return false;
        }
        size_t next = text.find(',', at + 1);
        float element;
        // Takes the text between this comma and the next. For "3,1,2.5,4": comma 1 gives "1",
        // comma 3 gives "2.5", comma 7 gives "4", and at then becomes npos.
        if (!ParseNumber(text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1),
                         &element)) {
          *error = "bad array element in \"" + token + "\"";
          return false;
        }
        value.array.push_back(element);
        at = next;
      }
      // A comma left over means there are more elements than the count.
      if (at != std::string::npos) {
        *error = "array longer than its count in \"" + token + "\"";
        return false;
      }
    } else if (IsFloatText(text)) {
      value.is_float = true;
      if (!ParseFloat(text, &value.f)) {
        *error = "bad float in \"" + token + "\"";
        return false;
      }
      // An integer copy, truncated toward zero, is kept so that get(id, int) also works; 2.7 gives
      // 2.
      value.i = static_cast<int>(value.f);
    } else {
      if (!ParseInt(text, &value.i)) {
        *error = "bad integer in \"" + token + "\"";
        return false;
      }
      // An integer keeps a float copy for get(id, float).
      value.f = static_cast<float>(value.i);
    }
    // A repeated id overwrites the earlier value.
    values_[id] = value;
  }
  return true;
}

int ParamDict::get(int id, int fallback) const {
  auto found = values_.find(id);
  // Arrays are never returned by the scalar getters; they give the fallback instead.
  if (found == values_.end() || found->second.is_array) return fallback;
  return found->second.i;
}

float ParamDict::get(int id, float fallback) const {
  auto found = values_.find(id);
  if (found == values_.end() || found->second.is_array) return fallback;
  return found->second.is_float ? found->second.f : static_cast<float>(found->second.i);
}

std::vector<float> ParamDict::get_array(int id) const {
  auto found = values_.find(id);
  // An id that holds a scalar also gives an empty vector.
  if (found == values_.end() || !found->second.is_array) return {};
  return found->second.array;
}

}  // namespace ncnn
