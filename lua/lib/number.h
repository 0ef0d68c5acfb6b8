// A script number for the cores: the integer and float kinds kept apart.
#pragma once

#include <cstdint>

namespace lua::lib {

struct Number {
  bool is_integer = false;
  int64_t integer = 0;
  double number = 0;

  static Number Integer(int64_t i) { return {true, i, 0}; }
  static Number Float(double d) { return {false, 0, d}; }
  double AsDouble() const { return is_integer ? static_cast<double>(integer) : number; }
};

}  // namespace lua::lib
