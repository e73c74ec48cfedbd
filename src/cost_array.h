// The cost matrix parameter of the NumPy front end and the test entry points:
// converted to float64 as any array parameter is (any layout, any dtype that
// holds real numbers, nested sequences), except that an ndarray whose dtype
// holds no real numbers is refused (refuse_cost_dtype) instead of cast. To
// Python it looks like the other array parameters.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "solver_arguments.h"

struct CostArray {
  pybind11::array_t<double, pybind11::array::forcecast> array;
};

namespace pybind11::detail {

template <>
struct type_caster<CostArray> {
  using Converted = array_t<double, array::forcecast>;
  PYBIND11_TYPE_CASTER(CostArray, make_caster<Converted>::name);

  bool load(handle src, bool convert) {
    if (isinstance<array>(src)) {
      // Kinds: b bool, i and u integers, f floating point.
      const dtype type = reinterpret_borrow<array>(src).dtype();
      const char kind = type.kind();
      if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') refuse_cost_dtype(str(type));
    }
    make_caster<Converted> converted;
    if (!converted.load(src, convert)) return false;
    value.array = cast_op<Converted&&>(std::move(converted));
    return true;
  }
};

}  // namespace pybind11::detail
