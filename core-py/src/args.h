// Table-driven binding of fast-call arguments: every parameter is
// positional-or-keyword, in signature order.
//
// A method states its parameters once, as a Signature; the same table binds
// the call, converts each argument to its C++ type and writes the text
// signature of the docstring (see methods/methods.h for the method table):
//
//   constexpr Signature kHas{"has", arg::str("name")};
//
//   PyObject* has(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
//     auto bound = kHas.bind(args, nargs, kwnames);
//     if (!bound) return nullptr;
//     auto& [name] = *bound;
//     ...
//   }
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "context.h"
#include "convert.h"

namespace quorvel::py {

enum class ArgType : uint8_t {
  Any,        // any value; conversion happens later
  Str,        // str
  Int64,      // int within signed 64 bits (bool excluded)
  Bool,       // bool
  OptBool,    // bool or None
  OptNumber,  // float, int or None
};

struct Param {
  const char* name;
  ArgType type = ArgType::Any;
  bool required = false;
};

// The untyped form, under Signature::bind. A method written with it states
// its parameters twice (here and in its docstring): prefer Signature.
//
// Binds `args`/`kwnames` onto `params`, filling `out` (one borrowed reference
// per parameter, null when an optional one is not given) and checking the
// declared types. Returns false with a TypeError set.
bool bind_args(const char* fname, std::span<const Param> params, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, PyObject** out);

// Accessors for arguments already checked by bind_args. A null `arg` yields
// the fallback; an int beyond the float range reads as an infinity. str_arg can still fail (a lone surrogate): it returns false
// with the interpreter's error set.
bool str_arg(PyObject* arg, std::string_view fallback, std::string_view& out);
int64_t int64_arg(PyObject* arg, int64_t fallback);
std::optional<bool> opt_bool_arg(PyObject* arg);
std::optional<double> opt_number_arg(PyObject* arg);

// ---- Typed form ------------------------------------------------------------

// How an argument becomes a value of type T: the declared type it is
// checked against, the value of an optional parameter that is not given
// (Fallback) and how that value reads in the text signature.
template <class T>
struct Binding;

// One parameter of a Signature, bound to a T.
template <class T>
struct Arg {
  Param param;
  typename Binding<T>::Fallback fallback{};
};

// Parameters whose absence reads as None.
struct NoneFallback {
  static void render(std::nullptr_t, std::string& text) { text += "None"; }
};

template <>
struct Binding<std::string_view> {
  using Fallback = std::string_view;
  static constexpr ArgType kType = ArgType::Str;
  static bool convert(PyObject* raw, Fallback fb, std::string_view& out) { return str_arg(raw, fb, out); }
  static void render(Fallback fb, std::string& text) { ((text += '"') += fb) += '"'; }
};

// None and a missing argument give null.
template <>
struct Binding<Value> : NoneFallback {
  using Fallback = std::nullptr_t;
  static constexpr ArgType kType = ArgType::Any;
  static bool convert(PyObject* raw, Fallback, Value& out) { return value_arg(raw, out); }
};

template <>
struct Binding<std::optional<Context>> : NoneFallback {
  using Fallback = std::nullptr_t;
  static constexpr ArgType kType = ArgType::Any;
  static bool convert(PyObject* raw, Fallback, std::optional<Context>& out) { return ctx_from(raw, out); }
};

// The argument itself, borrowed, for methods that convert it in an order of
// their own; null when not given.
template <>
struct Binding<PyObject*> : NoneFallback {
  using Fallback = std::nullptr_t;
  static constexpr ArgType kType = ArgType::Any;
  static bool convert(PyObject* raw, Fallback, PyObject*& out) {
    out = raw;
    return true;
  }
};

template <>
struct Binding<bool> {
  using Fallback = bool;
  static constexpr ArgType kType = ArgType::Bool;
  static bool convert(PyObject* raw, Fallback fb, bool& out) {
    out = raw ? raw == Py_True : fb;
    return true;
  }
  static void render(Fallback fb, std::string& text) { text += fb ? "True" : "False"; }
};

template <>
struct Binding<int64_t> {
  using Fallback = int64_t;
  static constexpr ArgType kType = ArgType::Int64;
  static bool convert(PyObject* raw, Fallback fb, int64_t& out) {
    out = int64_arg(raw, fb);
    return true;
  }
  static void render(Fallback fb, std::string& text) { text += std::to_string(fb); }
};

template <>
struct Binding<std::optional<bool>> : NoneFallback {
  using Fallback = std::nullptr_t;
  static constexpr ArgType kType = ArgType::OptBool;
  static bool convert(PyObject* raw, Fallback, std::optional<bool>& out) {
    out = opt_bool_arg(raw);
    return true;
  }
};

template <>
struct Binding<std::optional<double>> : NoneFallback {
  using Fallback = std::nullptr_t;
  static constexpr ArgType kType = ArgType::OptNumber;
  static bool convert(PyObject* raw, Fallback, std::optional<double>& out) {
    out = opt_number_arg(raw);
    return true;
  }
};

// The parameter kinds. A parameter is required unless it has a fallback;
// the opt_ kinds and ctx default to None.
namespace arg {

template <class T>
constexpr Arg<T> required(const char* name) {
  return {Param{name, Binding<T>::kType, true}};
}
template <class T>
constexpr Arg<T> optional(const char* name, typename Binding<T>::Fallback fallback = {}) {
  return {Param{name, Binding<T>::kType, false}, fallback};
}

constexpr Arg<std::string_view> str(const char* name) { return required<std::string_view>(name); }
constexpr Arg<std::string_view> str(const char* name, std::string_view fb) { return optional<std::string_view>(name, fb); }
constexpr Arg<Value> json(const char* name) { return required<Value>(name); }
constexpr Arg<Value> opt_json(const char* name) { return optional<Value>(name); }
constexpr Arg<std::optional<Context>> ctx(const char* name = "ctx") { return optional<std::optional<Context>>(name); }
constexpr Arg<PyObject*> object(const char* name) { return required<PyObject*>(name); }
constexpr Arg<PyObject*> opt_object(const char* name) { return optional<PyObject*>(name); }
constexpr Arg<bool> flag(const char* name) { return required<bool>(name); }
constexpr Arg<bool> flag(const char* name, bool fb) { return optional<bool>(name, fb); }
constexpr Arg<int64_t> integer(const char* name) { return required<int64_t>(name); }
constexpr Arg<int64_t> integer(const char* name, int64_t fb) { return optional<int64_t>(name, fb); }
constexpr Arg<std::optional<bool>> opt_flag(const char* name) { return optional<std::optional<bool>>(name); }
constexpr Arg<std::optional<double>> opt_number(const char* name) { return optional<std::optional<double>>(name); }

}  // namespace arg

// A method's name and parameter list, written once.
template <class... Ts>
class Signature {
 public:
  constexpr Signature(const char* name, Arg<Ts>... args) : name_(name), params_{args.param...}, args_(args...) {}

  // The same parameters under another method name.
  constexpr Signature renamed(const char* name) const {
    Signature s = *this;
    s.name_ = name;
    return s;
  }

  constexpr const char* name() const { return name_; }
  constexpr std::span<const Param> params() const { return params_; }

  // The converted arguments, in parameter order; empty with a Python error
  // set when binding or a conversion fails. Arguments convert in order, so
  // the first bad one is the one reported.
  std::optional<std::tuple<Ts...>> bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
    std::optional<std::tuple<Ts...>> out;
    PyObject* raw[sizeof...(Ts) + 1];
    if (bind_args(name_, params_, args, nargs, kwnames, raw)) {
      out.emplace();
      if (!convert_all(raw, *out, std::index_sequence_for<Ts...>{})) out.reset();
    }
    return out;
  }

  // "name($self, a, b=None)\n--\n\n": the docstring's first line, which
  // Python reads as the method's signature.
  std::string text_signature() const {
    std::string text = name_;
    text += "($self";
    std::apply([&](const auto&... a) { (append_param(a, text), ...); }, args_);
    text += ")\n--\n\n";
    return text;
  }

 private:
  template <size_t... I>
  bool convert_all(PyObject* const* raw, std::tuple<Ts...>& out, std::index_sequence<I...>) const {
    return (Binding<Ts>::convert(raw[I], std::get<I>(args_).fallback, std::get<I>(out)) && ...);
  }

  template <class T>
  static void append_param(const Arg<T>& a, std::string& text) {
    (text += ", ") += a.param.name;
    if (a.param.required) return;
    text += '=';
    Binding<T>::render(a.fallback, text);
  }

  const char* name_;
  std::array<Param, sizeof...(Ts)> params_;
  std::tuple<Arg<Ts>...> args_;
};

template <class... Ts>
Signature(const char*, Arg<Ts>...) -> Signature<Ts...>;

}  // namespace quorvel::py

// Declares a METH_FASTCALL|METH_KEYWORDS method entry (MethodTable makes them
// from Signatures; a table of these still forms a MethodArea).
#define QV_METHOD(name, fn, doc) \
  { name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)), METH_FASTCALL | METH_KEYWORDS, doc }
