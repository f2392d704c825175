// tarvel.integrations.sklearn.hooks: factories of the save and load hooks through which the
// estimators store their state triple (scaler, weighted layer state, model parameters) as three
// pickle files in one directory.
//
// A save serializes all three objects before it touches the file system, so an object that
// pickle rejects leaves every earlier file as it was. Each file is then written under a hidden
// temporary name in the same directory, flushed and synced, and renamed over its final name,
// so a reader never sees a half-written file. The earlier files stay aside under hidden names
// until all three renames have succeeded: a rename that fails puts the earlier set back, so a
// failed save leaves the directory as it found it, temporaries removed. The files themselves
// are plain pickle streams, the bytes that pickle.dump writes.
//
// A hook is an object of a small class made here rather than a closure, so that it pickles,
// deep-copies and joblib-dumps (an estimator holding one goes to worker processes): it holds
// its directory and three names and nothing else, pickles as a call of its factory with them,
// and shows that call as its repr.
//
// Loading runs pickle on the files: only files the user trusts may be loaded.

#include "bind/common.h"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// The three files, in the order of the state triple: the factories' keyword for each name,
// its default, and the slot of the hook that holds it.
constexpr const char* kNameParameters[3] = {"scaler_pkl_name", "weighted_layer_pkl_name",
                                            "model_parameters_pkl_name"};
constexpr const char* kDefaultNames[3] = {"scaler.pkl", "weighted_layer.pkl",
                                          "model_parameters.pkl"};
constexpr const char* kNameSlots[3] = {"_scaler_pkl_name", "_weighted_layer_pkl_name",
                                       "_model_parameters_pkl_name"};
constexpr const char* kPathSlot = "_path";

// A hook's directory and its three file names, in the order of kNameParameters.
struct PickleFiles {
  py::object path;
  py::object names[3];
};

// One file of a save: its final name, the new contents under a temporary name until they take
// its place, and the earlier file, kept aside under another temporary name until all three
// new files are in place.
struct FileSwap {
  py::object target;
  py::object fresh = py::none();  // the new contents' temporary, until renamed onto target
  py::object kept = py::none();   // the earlier file's temporary name; None when there was none
  bool kept_by_rename = false;    // the earlier file was moved aside: target is absent meanwhile
  bool replaced = false;          // target holds the new contents
};

// A hidden name beside `target` that no other save uses: .<name>.<random hex>.<suffix>
py::object hidden_sibling(const py::module_& os, const py::object& target, const char* suffix) {
  return target.attr("with_name")(
      "." + py::str(target.attr("name")).cast<std::string>() + "." +
      py::str(os.attr("urandom")(8).attr("hex")()).cast<std::string>() + "." + suffix);
}

// Removes a temporary if `file` names one, keeping the error that is on its way to the caller.
void discard(const py::module_& os, py::object& file) {
  if (file.is_none()) return;
  try {
    os.attr("unlink")(file);
  } catch (py::error_already_set&) {
    // Already gone, or the directory went away: nothing is left to remove.
  }
  file = py::none();
}

// Writes `data` to a new hidden file beside the target (created exclusively, with the mode
// that open(..., "wb") would give), flushes and syncs it; swap.fresh names it from its
// creation on, so that a failure removes it.
void write_temporary(const py::module_& os, FileSwap& swap, const py::bytes& data) {
  py::object temporary = hidden_sibling(os, swap.target, "tmp");
  const int flags = os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() |
                    os.attr("O_EXCL").cast<int>() |
                    py::getattr(os, "O_CLOEXEC", py::int_(0)).cast<int>();
  py::object fd = os.attr("open")(temporary, flags, 0666);
  swap.fresh = temporary;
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
}

// Keeps the earlier file at the target aside, if there is one, under a hidden name: as a second
// hard link, so the target never goes missing, or, where the file system has no hard links, by
// moving it. A directory at the target is left alone: no file can replace it, so the rename
// that follows fails.
void keep_aside(const py::module_& os, FileSwap& swap) {
  py::object status;
  try {
    status = os.attr("lstat")(swap.target);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
    return;  // no earlier file
  }
  if (tarvel::bind::truthy(py::module_::import("stat").attr("S_ISDIR")(status.attr("st_mode")))) {
    return;
  }
  py::object kept = hidden_sibling(os, swap.target, "old");
  try {
    os.attr("link")(swap.target, kept, py::arg("follow_symlinks") = false);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_NotImplementedError)) throw;
    os.attr("replace")(swap.target, kept);
    swap.kept_by_rename = true;
  }
  swap.kept = kept;
}

// After a failed save, puts back the set that was there before, last file first: a replaced
// file gets its earlier contents back, or is removed when there was none; an earlier file moved
// aside returns; the temporaries go. An earlier file that cannot be put back stays under its
// hidden name, and a note on `error` (the error on its way to the caller) says where.
void roll_back(const py::module_& os, std::vector<FileSwap>& swaps, const py::handle& error) {
  for (auto swap = swaps.rbegin(); swap != swaps.rend(); ++swap) {
    if (swap->replaced || swap->kept_by_rename) {
      if (!swap->kept.is_none()) {
        try {
          os.attr("replace")(swap->kept, swap->target);
          swap->kept = py::none();
        } catch (py::error_already_set&) {
          py::object add_note =
              error ? tarvel::bind::lookup_attr(error, "add_note") : py::object();
          if (add_note) {
            add_note(py::str("The earlier {} could not be put back: it is kept as {}")
                         .format(swap->target, swap->kept));
          }
          swap->kept = py::none();  // kept: the only copy of the earlier file
        }
      } else {
        py::object fresh_target = swap->target;
        discard(os, fresh_target);  // there was no earlier file
      }
    }
    discard(os, swap->fresh);
    discard(os, swap->kept);
  }
}

[[noreturn]] void refuse_same_file(const PickleFiles& files, int i, int j) {
  throw py::value_error(std::string(kNameParameters[i]) + " " +
                        py::repr(files.names[i]).cast<std::string>() + " and " +
                        kNameParameters[j] + " " + py::repr(files.names[j]).cast<std::string>() +
                        " name the same file: each of the three files needs its own name");
}

bool is_path_name(const py::module_& os, const py::object& name) {
  py::object path_types = py::make_tuple(py::type::of(py::str()), os.attr("PathLike"));
  return PyObject_IsInstance(name.ptr(), path_types.ptr()) == 1;
}

// The save's own check, made when a save hook is made and again when it saves, before anything
// is pickled or created: the three files as the file system sees them at that moment, each
// `path / name` made absolute and normalised with the symbolic links that exist resolved
// (os.path.realpath), must differ from one another and from the directory itself. So an
// absolute name for a file in `path`, "sub/../a.pkl" beside "a.pkl", or a name through a
// symbolic link to the directory or to another of the files, is refused as two equal names
// are; an empty name ("" or ".") would make the directory itself the file. Links can change
// and the working directory a relative `path` is taken in can move between making a hook and
// saving, which is why the save looks again.
//
// Only a pathlib.Path directory is checked here: any other `path` keeps failing where the save
// first uses it (a str has no mkdir). A name that is neither a str nor os.PathLike, or that
// `path / name` refuses, is left to fail at that join in the save, and a location that
// realpath cannot read (a removed working directory) to the save's first use of the disk.
void check_save_targets(const PickleFiles& files) {
  py::module_ os = py::module_::import("os");
  if (!py::isinstance(files.path, py::module_::import("pathlib").attr("Path"))) return;
  py::object realpath = os.attr("path").attr("realpath");
  py::object directory;
  py::object targets[3];
  try {
    directory = realpath(files.path);
    for (int i = 0; i < 3; ++i) {
      if (!is_path_name(os, files.names[i])) continue;
      py::object target;
      try {
        target = files.path / files.names[i];
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        continue;
      }
      targets[i] = realpath(target);
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return;
  }
  for (int i = 0; i < 3; ++i) {
    if (targets[i] && targets[i].equal(directory)) {
      throw py::value_error(std::string(kNameParameters[i]) + " " +
                            py::repr(files.names[i]).cast<std::string>() +
                            " names the directory itself, not a file in it");
    }
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = i + 1; j < 3; ++j) {
      if (targets[i] && targets[j] && targets[i].equal(targets[j])) refuse_same_file(files, i, j);
    }
  }
}

void save_states(const PickleFiles& files, const py::object& scaler,
                 const py::object& weighted_layer_state_dict,
                 const py::object& model_parameters) {
  check_save_targets(files);  // before anything is pickled or created
  py::module_ pickle = py::module_::import("pickle");
  // All three are serialized first: a rejected object stops the save before any file changes.
  const py::bytes payloads[3] = {pickle.attr("dumps")(scaler),
                                 pickle.attr("dumps")(weighted_layer_state_dict),
                                 pickle.attr("dumps")(model_parameters)};

  files.path.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  std::vector<FileSwap> swaps(3);
  for (int i = 0; i < 3; ++i) swaps[i].target = files.path / files.names[i];

  // The new files are written in full first; then each earlier file is kept aside and the new
  // one renamed over it. Until the third rename has succeeded, any failure puts the earlier set
  // back, so a failed save never leaves a mix of two saves. (A crash of the process between the
  // renames is not covered: it can leave a mix, with the earlier files under hidden names.)
  py::module_ os = py::module_::import("os");
  try {
    for (int i = 0; i < 3; ++i) write_temporary(os, swaps[i], payloads[i]);
    for (FileSwap& swap : swaps) {
      keep_aside(os, swap);
      os.attr("replace")(swap.fresh, swap.target);
      swap.fresh = py::none();
      swap.replaced = true;
    }
  } catch (py::error_already_set& e) {
    roll_back(os, swaps, e.value());
    throw;
  } catch (...) {
    roll_back(os, swaps, py::handle());
    throw;
  }
  for (FileSwap& swap : swaps) discard(os, swap.kept);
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
  py::object scaler = load_one(files.path / files.names[0]);
  py::object weighted_layer_state_dict = load_one(files.path / files.names[1]);
  py::object model_parameters = load_one(files.path / files.names[2]);
  return py::make_tuple(scaler, weighted_layer_state_dict, model_parameters);
}

// Raises ValueError when two of the names would name one file, where one object would
// overwrite another on saving. Names that are paths (str or os.PathLike) are compared as pure
// paths, so "m.pkl" and "./m.pkl" are one name; nothing on disk is looked at.
void check_distinct_names(const PickleFiles& files) {
  py::module_ os = py::module_::import("os");
  py::object pure_path = py::module_::import("pathlib").attr("PurePath");
  py::object compared[3];
  for (int i = 0; i < 3; ++i) {
    compared[i] = is_path_name(os, files.names[i]) ? pure_path(files.names[i]) : files.names[i];
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = i + 1; j < 3; ++j) {
      if (compared[i].equal(compared[j])) refuse_same_file(files, i, j);
    }
  }
}

// The class of the hooks called `name`; `signature` is what inspect.signature shows for them.
// Hooks are made only by their factory (make_hook); __call__, __reduce__ and __repr__ are
// added once the factory exists.
py::object make_hook_class(const py::module_& m, const char* name, const char* doc,
                           const py::object& signature) {
  py::list slots;
  for (const char* slot : {"__name__", "__qualname__", "__weakref__", kPathSlot}) {
    slots.append(slot);
  }
  for (const char* slot : kNameSlots) slots.append(slot);
  py::dict body;
  body["__module__"] = m.attr("__name__");
  body["__doc__"] = doc;
  body["__slots__"] = py::tuple(slots);
  body["__signature__"] = signature;
  py::object cls = py::module_::import("builtins").attr("type")(name, py::tuple(), body);
  const std::string refusal =
      std::string("cannot create '") + name + "' instances: its factory makes them";
  const std::string new_name = std::string(name) + ".__new__";
  cls.attr("__new__") = py::staticmethod(tarvel::bind::function(
      new_name.c_str(),
      [refusal](const py::args&) -> py::object { throw py::type_error(refusal); },
      tarvel::bind::star_args{"args"}, "Refused: hooks are made by their factory."));
  return cls;
}

py::object make_hook(const py::object& cls, const PickleFiles& files) {
  check_distinct_names(files);
  py::object hook = py::module_::import("builtins").attr("object").attr("__new__")(cls);
  hook.attr("__name__") = cls.attr("__name__");
  hook.attr("__qualname__") = cls.attr("__name__");
  hook.attr(kPathSlot) = files.path;
  for (int i = 0; i < 3; ++i) hook.attr(kNameSlots[i]) = files.names[i];
  return hook;
}

PickleFiles files_of(const py::handle& hook) {
  return {hook.attr(kPathSlot),
          {hook.attr(kNameSlots[0]), hook.attr(kNameSlots[1]), hook.attr(kNameSlots[2])}};
}

// __reduce__ and __repr__ of the hook class `cls`, both in terms of its factory.
void add_hook_methods(const py::object& cls, const py::object& factory) {
  py::object partial = py::module_::import("functools").attr("partial");
  cls.attr("__reduce__") = tarvel::bind::function(
      "__reduce__",
      [factory, partial](const py::object& self) {
        const PickleFiles files = files_of(self);
        py::dict names;
        for (int i = 0; i < 3; ++i) names[kNameParameters[i]] = files.names[i];
        return py::make_tuple(partial(factory, **names), py::make_tuple(files.path));
      },
      py::is_method(cls),
      "Pickles the hook as a call of its factory with the same directory and names.");
  cls.attr("__repr__") = tarvel::bind::function(
      "__repr__",
      [factory](const py::object& self) {
        const PickleFiles files = files_of(self);
        py::list parts;
        parts.append(py::str(factory.attr("__name__")) + py::str("(") + py::repr(files.path));
        // The names that differ from the defaults, by keyword.
        for (int i = 0; i < 3; ++i) {
          const py::object& name = files.names[i];
          if (py::isinstance<py::str>(name) && name.equal(py::str(kDefaultNames[i]))) continue;
          parts.append(py::str(kNameParameters[i]) + py::str("=") + py::repr(name));
        }
        return py::str(", ").attr("join")(parts) + py::str(")");
      },
      py::is_method(cls), "The factory call that makes this hook.");
}

// The factories are plain built-in functions of the module, bound to the module as the
// functions of CPython's own extension modules are, so that pickle saves them (and the hooks,
// whose __reduce__ names them) by module and name: pybind11 binds its functions to a capsule,
// which pickle cannot save. Each one calls the pybind11 function made from `f` and `extra`,
// which parses the arguments; both show the same signature line.
template <class F, class... Extra>
py::object def_by_reference(py::module_& m, const char* name, F&& f, const Extra&... extra) {
  // One set per factory (each `f` has its own type), kept for the life of the process as a
  // module's method table is.
  static std::string doc;
  static PyMethodDef method{};
  static PyObject* implementation = nullptr;
  doc = tarvel::bind::docstring(name, extra...);
  implementation = tarvel::bind::function(name, std::forward<F>(f), extra...).release().ptr();
  PyCFunctionWithKeywords call = [](PyObject*, PyObject* args, PyObject* kwargs) {
    return PyObject_Call(implementation, args, kwargs);
  };
  method = {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call)),
            METH_VARARGS | METH_KEYWORDS, doc.c_str()};
  PyObject* function = PyCFunction_NewEx(&method, m.ptr(), m.attr("__name__").ptr());
  if (function == nullptr) throw py::error_already_set();
  py::object factory = py::reinterpret_steal<py::object>(function);
  m.attr(name) = factory;
  return factory;
}

}  // namespace

TARVEL_MODULE(hooks, m) {
  const tarvel::bind::ModuleInit init;

  m.attr("pickle") = py::module_::import("pickle");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  py::module_ estimators = py::module_::import("tarvel.integrations.sklearn.vornsklearn");
  m.attr("LoadStatesFn") = estimators.attr("LoadStatesFn");
  m.attr("SaveModelFn") = estimators.attr("SaveModelFn");
  m.attr("StandardScaler") =
      py::module_::import("sklearn.discriminant_analysis").attr("StandardScaler");

  m.attr("DEFAULT_SCALER_PKL_NAME") = kDefaultNames[0];
  m.attr("DEFAULT_WEIGHTED_LAYER_PKL_NAME") = kDefaultNames[1];
  m.attr("DEFAULT_MODEL_PARAMETERS_PKL_NAME") = kDefaultNames[2];

  py::object inspect = py::module_::import("inspect");
  py::object parameter = inspect.attr("Parameter");
  py::list save_parameters;
  for (const char* name : {"scaler", "weighted_layer_state_dict", "model_parameters"}) {
    save_parameters.append(parameter(name, parameter.attr("KEYWORD_ONLY")));
  }
  py::object save_hook_class = make_hook_class(
      m, "save_states_pkl",
      "A save hook: called with the keywords scaler, weighted_layer_state_dict and "
      "model_parameters, it writes them as pickle files into its directory (created with its "
      "parents when missing). Nothing is written unless all three can be pickled, each "
      "file is replaced whole, and a save that fails leaves the earlier files as they were.",
      inspect.attr("Signature")(save_parameters));
  py::object load_hook_class = make_hook_class(
      m, "load_states_pkl",
      "A load hook: called without arguments, it returns (scaler, weighted_layer_state_dict, "
      "model_parameters) unpickled from its three files. Only load files that you trust.",
      inspect.attr("Signature")());

  py::object save_factory = def_by_reference(
      m, "save_states_pickle",
      [save_hook_class](py::object path, py::object scaler_pkl_name,
                        py::object weighted_layer_pkl_name,
                        py::object model_parameters_pkl_name) {
        const PickleFiles files{std::move(path),
                                {std::move(scaler_pkl_name), std::move(weighted_layer_pkl_name),
                                 std::move(model_parameters_pkl_name)}};
        py::object hook = make_hook(save_hook_class, files);
        check_save_targets(files);
        return hook;
      },
      py::arg("path"), py::kw_only(), py::arg("scaler_pkl_name") = kDefaultNames[0],
      py::arg("weighted_layer_pkl_name") = kDefaultNames[1],
      py::arg("model_parameters_pkl_name") = kDefaultNames[2],
      "A new save hook bound to the directory `path` (a pathlib.Path) and the three file "
      "names, which must name three different files (ValueError). Touches no file.");

  py::object load_factory = def_by_reference(
      m, "load_states_pickle",
      [load_hook_class](py::object path, py::object scaler_pkl_name,
                        py::object weighted_layer_pkl_name,
                        py::object model_parameters_pkl_name) {
        return make_hook(load_hook_class,
                         {std::move(path),
                          {std::move(scaler_pkl_name), std::move(weighted_layer_pkl_name),
                           std::move(model_parameters_pkl_name)}});
      },
      py::arg("path"), py::kw_only(), py::arg("scaler_pkl_name") = kDefaultNames[0],
      py::arg("weighted_layer_pkl_name") = kDefaultNames[1],
      py::arg("model_parameters_pkl_name") = kDefaultNames[2],
      "A new load hook bound to the directory `path` (a pathlib.Path) and the three file "
      "names, which must name three different files (ValueError). Touches no file. Loading "
      "unpickles the files: only load files that you trust.");

  save_hook_class.attr("__call__") = tarvel::bind::function(
      "__call__",
      [](const py::object& self, const py::object& scaler,
         const py::object& weighted_layer_state_dict, const py::object& model_parameters) {
        save_states(files_of(self), scaler, weighted_layer_state_dict, model_parameters);
      },
      py::is_method(save_hook_class), tarvel::bind::instance_as_function(), py::kw_only(),
      py::arg("scaler"), py::arg("weighted_layer_state_dict"), py::arg("model_parameters"),
      "Writes the three objects as pickle files into this hook's directory (created with its "
      "parents when missing). Nothing is written unless all three can be pickled, each "
      "file is replaced whole, and a save that fails leaves the earlier files as they were.");
  add_hook_methods(save_hook_class, save_factory);

  load_hook_class.attr("__call__") = tarvel::bind::function(
      "__call__", [](const py::object& self) { return load_states(files_of(self)); },
      py::is_method(load_hook_class), tarvel::bind::instance_as_function(),
      "(scaler, weighted_layer_state_dict, model_parameters) unpickled from this hook's three "
      "files. Only load files that you trust.");
  add_hook_methods(load_hook_class, load_factory);
}
