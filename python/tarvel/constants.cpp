// tarvel.constants: the type maps from tensor dtypes to their complex and NumPy counterparts.
#include <torch/csrc/DynamicTypes.h>

#include "bind/common.h"
#include "tarvel/dtypes.h"

namespace py = pybind11;

namespace {

// Looks `dtype` up in the map that the module holds under `map_name` at the time of the call,
// the default floating type standing in for None (tested by identity, so False is a key).
py::object lookup(const py::module_& module, const char* map_name, const py::object& dtype) {
  py::object key = dtype.is_none()
                       ? py::module_::import("torch").attr("get_default_dtype")()
                       : dtype;
  py::object map = module.attr(map_name);
  PyObject* value = PyObject_GetItem(map.ptr(), key.ptr());
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

}  // namespace

TARVEL_MODULE(constants, m) {
  const tarvel::bind::ModuleInit init;
  py::module_ torch = init.torch;

  m.attr("Any") = py::module_::import("typing").attr("Any");
  py::module_ np = py::module_::import("numpy");
  m.attr("np") = np;
  m.attr("torch") = torch;

  auto dtype_object = [](at::ScalarType type) {
    PyObject* dtype = reinterpret_cast<PyObject*>(torch::getTHPDtype(type));
    return py::reinterpret_borrow<py::object>(dtype);
  };
  py::dict ctype_map;
  for (const auto& [real, complex] : tarvel::kComplexCounterparts) {
    ctype_map[dtype_object(real)] = dtype_object(complex);
  }
  m.attr("CTYPE_MAP") = ctype_map;

  py::dict np_type_map;
  np_type_map[torch.attr("bool")] = py::module_::import("builtins").attr("bool");
  for (const char* name : {"uint8", "int8", "int16", "int32", "int64", "float16", "float32",
                           "float64", "complex64", "complex128"}) {
    np_type_map[torch.attr(name)] = np.attr(name);
  }
  m.attr("NP_TYPE_MAP") = np_type_map;

  // The module object itself is captured so that a map rebound or changed by a caller is the
  // one looked up.
  py::module_ self = m;
  tarvel::bind::def(
      m, "ctype",
      [self](py::object dtype) { return lookup(self, "CTYPE_MAP", dtype); },
      py::arg("dtype") = py::none(),
      "The complex dtype that CTYPE_MAP holds for `dtype`, or for the default floating type "
      "when `dtype` is None.");
  tarvel::bind::def(
      m, "nptype",
      [self](py::object dtype) { return lookup(self, "NP_TYPE_MAP", dtype); },
      py::arg("dtype") = py::none(),
      "The NumPy scalar type that NP_TYPE_MAP holds for `dtype` (the built-in bool for "
      "torch.bool), or for the default floating type when `dtype` is None.");
}
