/*
 * Runs one Python interpreter for the whole test program and lets tests execute source, evaluate
 * expressions and turn a pending exception into text. Source and expressions share the namespace
 * of __main__, so a name defined through run can be used by a later eval, even from another test.
 * The interpreter starts before the first test, through a global test environment.
 */
#include "python_env.h"

#include <gtest/gtest.h>

namespace nimbat::py::testing {
namespace {

class PythonEnvironment : public ::testing::Environment {
 public:
  // Zero keeps Python from installing its signal handlers in the test process.
  void SetUp() override { Py_InitializeEx(0); }
  // The interpreter is left running: type objects of the module live in process-wide cells.
};

// The test framework takes ownership of the environment.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

PyObject* main_dict() { return PyModule_GetDict(PyImport_AddModule("__main__")); }

}  // namespace

void run(const std::string& source) {
  PyObject* result = PyRun_String(source.c_str(), Py_file_input, main_dict(), main_dict());
  if (result == nullptr) {
    std::string error = take_error();
    FAIL() << "Python failed: " << error << "\n" << source;
  }
  Py_DECREF(result);
}

PyObject* eval(const std::string& expression) {
  return PyRun_String(expression.c_str(), Py_eval_input, main_dict(), main_dict());
}

std::string take_error() {
  if (!PyErr_Occurred()) return "";
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string out = _PyType_Name(reinterpret_cast<PyTypeObject*>(type));
  PyObject* text = value ? PyObject_Str(value) : nullptr;
  if (text != nullptr) {
    out += ": ";
    out += PyUnicode_AsUTF8(text);
    Py_DECREF(text);
  }
  // Turning the value into text may itself raise, so this clears that error too.
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return out;
}

}  // namespace nimbat::py::testing
