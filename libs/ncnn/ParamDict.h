// The settings of one layer line: "id=value" pairs, where a value is an
// integer, a float (written with '.', 'e' or 'E') or, for the id
// -23300 - n, an array "count,v1,v2,..." of setting n.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ncnn {

class ParamDict {
 public:
  // Parses the pairs of one line; false with a message for a broken pair.
  bool parse(const std::vector<std::string>& tokens, std::string* error);

  bool has(int id) const { return values_.count(id) != 0; }
  int get(int id, int fallback) const;
  float get(int id, float fallback) const;
  // Empty when absent.
  std::vector<float> get_array(int id) const;

 private:
  struct Value {
    bool is_float = false;
    bool is_array = false;
    int i = 0;
    float f = 0.f;
    std::vector<float> array;
  };
  std::map<int, Value> values_;
};

}  // namespace ncnn
