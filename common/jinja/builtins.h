#pragma once

// The argument record of builtin calls and the builtin tables: global functions and tests in one
// table, and one table of methods (which are also the filters) per value kind. Tables are built once,
// under thread-safe one-time initialisation, and only read afterwards.

#include "jinja/value.h"

#include <stddef.h>

#include <string>
#include <vector>

namespace jinja {

struct context;

struct func_args {
    std::string        func_name;
    context &          ctx;
    std::vector<value> args;

    explicit func_args(context & c) : ctx(c) {}

    size_t count() const { return args.size(); }
    value  get_pos(size_t i) const;
    value  get_pos(size_t i, const value & default_val) const;
    value  get_kwarg(const std::string & name, const value & default_val) const;
    value  get_kwarg_or_pos(const std::string & name, size_t i) const;
    void   ensure_count(size_t min, size_t max) const;
    template <typename T> void ensure_val(const value & v) const;
    void   push_back(const value & v) { args.push_back(v); }
    void   push_front(const value & v) { args.insert(args.begin(), v); }
    const std::vector<value> & get_args() const { return args; }

    [[noreturn]] void throw_kind_error(const std::string & expected, const value & v) const;
};

template <typename T> const char * kind_name_of();

template <typename T> void func_args::ensure_val(const value & v) const {
    if (!is_val<T>(v)) {
        throw_kind_error(kind_name_of<T>(), v);
    }
}

const builtin_table & global_builtins();

// Shared by the array table: selectattr/select keep, rejectattr/reject drop.
value selectattr_impl(const func_args & args, bool keep);
value tojson_builtin(const func_args & args);
value default_value(const func_args & args);

} // namespace jinja
