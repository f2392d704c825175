// tarvel.integrations.sklearn.hooks: factories of the save and load hooks through which the
// estimators store their state triple (scaler, weighted layer state, model parameters) as three
// pickle files in one directory.
//
// A save serializes all three objects before it touches the file system, so an object that
// pickle rejects leaves every earlier file as it was. Each file is then written under a hidden
// temporary name in the same directory, flushed and synced, and renamed over its final name,
// so a reader never sees a half-written file; temporaries are removed on every failure path.
// The files themselves are plain pickle streams, the bytes that pickle.dump writes.
//
// Loading runs pickle on the files: only files the user trusts may be loaded.

#include "bind/common.h"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using tarvel::bind::def;

namespace {

constexpr const char* kScalerName = "scaler.pkl";
constexpr const char* kWeightedLayerName = "weighted_layer.pkl";
constexpr const char* kModelParametersName = "model_parameters.pkl";

struct PickleFiles {
  py::object path;
  py::object scaler_pkl_name;
  py::object weighted_layer_pkl_name;
  py::object model_parameters_pkl_name;
};

// Removes the temporaries still listed, keeping the error that is on its way to the caller.
void remove_temporaries(const py::module_& os, std::vector<py::object>& temporaries) {
  for (const py::object& temporary : temporaries) {
    try {
      os.attr("unlink")(temporary);
    } catch (py::error_already_set&) {
      // Already gone, or the directory went away: nothing is left to remove.
    }
  }
  temporaries.clear();
}

// Writes `data` to a new hidden file beside `target` (created exclusively, with the mode that
// open(..., "wb") would give), flushes and syncs it, and returns its path.
py::object write_temporary(const py::module_& os, const py::object& target,
                           const py::bytes& data, std::vector<py::object>& temporaries) {
  std::string name = "." + py::str(target.attr("name")).cast<std::string>() + "." +
                     py::str(os.attr("urandom")(8).attr("hex")()).cast<std::string>() + ".tmp";
  py::object temporary = target.attr("with_name")(name);
  const int flags = os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() |
                    os.attr("O_EXCL").cast<int>() |
                    py::getattr(os, "O_CLOEXEC", py::int_(0)).cast<int>();
  py::object fd = os.attr("open")(temporary, flags, 0666);
  temporaries.push_back(temporary);
  py::object file;
  try {
    file = py::module_::import("io").attr("open")(fd, "wb");
  } catch (py::error_already_set&) {
    os.attr("close")(fd);
    throw;
  }
  try {
    file.attr("write")(data);
    file.attr("flush")();
    os.attr("fsync")(file.attr("fileno")());
  } catch (py::error_already_set&) {
    try {
      file.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
  file.attr("close")();
  return temporary;
}

void save_states(const PickleFiles& files, const py::object& scaler,
                 const py::object& weighted_layer_state_dict,
                 const py::object& model_parameters) {
  py::module_ pickle = py::module_::import("pickle");
  // All three are serialized first: a rejected object stops the save before any file changes.
  const py::bytes payloads[3] = {pickle.attr("dumps")(scaler),
                                 pickle.attr("dumps")(weighted_layer_state_dict),
                                 pickle.attr("dumps")(model_parameters)};

  files.path.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  const py::object targets[3] = {files.path / files.scaler_pkl_name,
                                 files.path / files.weighted_layer_pkl_name,
                                 files.path / files.model_parameters_pkl_name};

  py::module_ os = py::module_::import("os");
  std::vector<py::object> temporaries;
  try {
    for (int i = 0; i < 3; ++i) write_temporary(os, targets[i], payloads[i], temporaries);
    for (int i = 0; i < 3; ++i) {
      os.attr("replace")(temporaries.front(), targets[i]);
      temporaries.erase(temporaries.begin());
    }
  } catch (py::error_already_set&) {
    remove_temporaries(os, temporaries);
    throw;
  }
}

py::object load_one(const py::object& target) {
  py::object file = py::module_::import("builtins").attr("open")(target, "rb");
  py::object value;
  try {
    value = py::module_::import("pickle").attr("load")(file);
  } catch (py::error_already_set&) {
    try {
      file.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
  file.attr("close")();
  return value;
}

py::tuple load_states(const PickleFiles& files) {
  py::object scaler = load_one(files.path / files.scaler_pkl_name);
  py::object weighted_layer_state_dict = load_one(files.path / files.weighted_layer_pkl_name);
  py::object model_parameters = load_one(files.path / files.model_parameters_pkl_name);
  return py::make_tuple(scaler, weighted_layer_state_dict, model_parameters);
}

// Hooks are made when a factory runs, outside the module's init (where ModuleInit turns
// pybind11's own signature lines off), so each maker turns them off again: the docstring's first
// line is then the signature inspect reads.
py::cpp_function make_save_hook(PickleFiles files) {
  py::options options;
  options.disable_function_signatures();
  return tarvel::bind::function(
      "save_states_pkl",
      [files = std::move(files)](const py::object& scaler,
                                 const py::object& weighted_layer_state_dict,
                                 const py::object& model_parameters) {
        save_states(files, scaler, weighted_layer_state_dict, model_parameters);
      },
      py::kw_only(), py::arg("scaler"), py::arg("weighted_layer_state_dict"),
      py::arg("model_parameters"),
      "Writes the three objects as pickle files into this hook's directory (created with its "
      "parents when missing). Nothing is written unless all three can be pickled, and each "
      "file is replaced whole.");
}

py::cpp_function make_load_hook(PickleFiles files) {
  py::options options;
  options.disable_function_signatures();
  return tarvel::bind::function(
      "load_states_pkl", [files = std::move(files)]() { return load_states(files); },
      "(scaler, weighted_layer_state_dict, model_parameters) unpickled from this hook's three "
      "files. Only load files that you trust.");
}

}  // namespace

PYBIND11_MODULE(hooks, m) {
  const tarvel::bind::ModuleInit init;

  m.attr("pickle") = py::module_::import("pickle");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  py::module_ estimators = py::module_::import("tarvel.integrations.sklearn.vornsklearn");
  m.attr("LoadStatesFn") = estimators.attr("LoadStatesFn");
  m.attr("SaveModelFn") = estimators.attr("SaveModelFn");
  m.attr("StandardScaler") =
      py::module_::import("sklearn.discriminant_analysis").attr("StandardScaler");

  m.attr("DEFAULT_SCALER_PKL_NAME") = kScalerName;
  m.attr("DEFAULT_WEIGHTED_LAYER_PKL_NAME") = kWeightedLayerName;
  m.attr("DEFAULT_MODEL_PARAMETERS_PKL_NAME") = kModelParametersName;

  def(
      m, "save_states_pickle",
      [](py::object path, py::object scaler_pkl_name, py::object weighted_layer_pkl_name,
         py::object model_parameters_pkl_name) {
        return make_save_hook({std::move(path), std::move(scaler_pkl_name),
                               std::move(weighted_layer_pkl_name),
                               std::move(model_parameters_pkl_name)});
      },
      py::arg("path"), py::kw_only(), py::arg("scaler_pkl_name") = kScalerName,
      py::arg("weighted_layer_pkl_name") = kWeightedLayerName,
      py::arg("model_parameters_pkl_name") = kModelParametersName,
      "A new save hook bound to the directory `path` (a pathlib.Path) and the three file "
      "names. Touches no file.");

  def(
      m, "load_states_pickle",
      [](py::object path, py::object scaler_pkl_name, py::object weighted_layer_pkl_name,
         py::object model_parameters_pkl_name) {
        return make_load_hook({std::move(path), std::move(scaler_pkl_name),
                               std::move(weighted_layer_pkl_name),
                               std::move(model_parameters_pkl_name)});
      },
      py::arg("path"), py::kw_only(), py::arg("scaler_pkl_name") = kScalerName,
      py::arg("weighted_layer_pkl_name") = kWeightedLayerName,
      py::arg("model_parameters_pkl_name") = kModelParametersName,
      "A new load hook bound to the directory `path` (a pathlib.Path) and the three file "
      "names. Touches no file. Loading unpickles the files: only load files that you trust.");
}
