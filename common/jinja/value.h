#pragma once

// Dynamic values of the template engine. A value is a shared handle (jinja::value) to one of eleven
// kinds; arrays and objects change in place and are seen through every handle. Failures throw
// std::runtime_error with the messages the templates and tests rely on. A value belongs to one
// rendering thread at a time; the builtin tables are built once and then only read.

#include "jinja/string.h"

#include <nlohmann/json.hpp>

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace jinja {

struct value_t;
struct func_args;
struct context;

using value         = std::shared_ptr<value_t>;
using func_handler  = std::function<value(const func_args &)>;
using builtin_table = std::map<std::string, func_handler>;

enum value_compare_op { op_eq = 0, op_ge = 1, op_gt = 2, op_lt = 3, op_ne = 4 };

// Limits that keep hostile templates from exhausting the stack, memory or time.
constexpr int    k_max_value_depth   = 256;      // nesting walked by printing, JSON, equality, hashing
constexpr size_t k_max_string_bytes  = 64u << 20; // one string value or the gathered output
constexpr size_t k_max_range_items   = 1u << 20;
constexpr size_t k_max_container_items = 1u << 20; // items of one list, keys of one object

// Throws once a list (or an object) would hold more than k_max_container_items: doubling a list by
// concatenation would otherwise reach gigabytes in a few steps.
void check_container_items(size_t n, bool object);

// Counts the nesting of the recursive walks over values (printing, JSON, equality, hashing, marking) on
// this thread; past k_max_value_depth it throws, so self-containing values end with an error.
struct value_depth_guard {
    value_depth_guard();
    ~value_depth_guard();
    value_depth_guard(const value_depth_guard &) = delete;
    value_depth_guard & operator=(const value_depth_guard &) = delete;
};

struct value_t {
    int64_t                             val_int = 0;
    double                              val_flt = 0.0;
    string                              val_str;
    std::vector<value>                  val_arr;
    std::vector<std::pair<value, value>> val_obj;
    func_handler                        val_func;

    struct stats_t {
        bool                  used = false;
        std::set<std::string> ops;

        static void mark_used(const value & v, bool deep = false);
    } stats;

    value_t() = default;
    value_t(const value_t &) = delete;
    value_t & operator=(const value_t &) = delete;
    virtual ~value_t();

    virtual std::string type() const { return ""; }
    virtual int64_t     as_int() const;
    virtual double      as_float() const;
    virtual string      as_string() const;
    virtual bool        as_bool() const;
    virtual std::vector<value> & as_array();
    virtual std::vector<std::pair<value, value>> & as_ordered_object();
    virtual value       invoke(const func_args & args) const;
    virtual bool        is_none() const { return false; }
    virtual bool        is_undefined() const { return false; }
    virtual const builtin_table & get_builtins() const;
    virtual bool        has_key(const value & key);
    virtual void        insert(const value & key, const value & val);
    virtual value       at(const value & key, const value & default_val);
    virtual value       at(const value & key);
    virtual value       at(const std::string & key, const value & default_val);
    virtual value       at(const std::string & key);
    virtual value       at(int64_t index, const value & default_val);
    virtual value       at(int64_t index);
    virtual bool        is_numeric() const { return false; }
    virtual bool        is_hashable() const { return false; }
    virtual bool        is_immutable() const { return true; }
    virtual hasher      unique_hash() const = 0;
    bool                operator==(const value_t & other) const { return equivalent(other); }
    bool                operator!=(const value_t & other) const { return nonequal(other); }
    virtual std::string as_repr() const;
    virtual bool        equivalent(const value_t & other) const = 0;
    virtual bool        nonequal(const value_t & other) const { return !equivalent(other); }

    [[noreturn]] void throw_type_error(const std::string & msg) const;
};

// A number that JSON or arithmetic produced beyond the signed 64-bit range but inside the unsigned one
// keeps its exact value: val_int holds the bit pattern and is_unsigned is set.
struct value_int_t : value_t {
    bool is_unsigned = false;

    explicit value_int_t(int64_t v);
    static value make_unsigned(uint64_t v);
    std::string type() const override { return "Integer"; }
    int64_t     as_int() const override { return val_int; }
    double      as_float() const override { return val_flt; }
    string      as_string() const override;
    bool        as_bool() const override { return val_int != 0; }
    const builtin_table & get_builtins() const override;
    bool        is_numeric() const override { return true; }
    bool        is_hashable() const override { return true; }
    hasher      unique_hash() const override;
    bool        equivalent(const value_t & other) const override;
    bool        nonequal(const value_t & other) const override;
    // the exact number, also for unsigned values
    __int128    wide() const { return is_unsigned ? (__int128) (uint64_t) val_int : (__int128) val_int; }
};

struct value_float_t : value_t {
    value int_counterpart;

    explicit value_float_t(double v);
    std::string type() const override { return "Float"; }
    int64_t     as_int() const override { return val_int; }
    double      as_float() const override { return val_flt; }
    string      as_string() const override;
    bool        as_bool() const override { return val_flt != 0.0; }
    const builtin_table & get_builtins() const override;
    bool        is_numeric() const override { return true; }
    bool        is_hashable() const override { return true; }
    hasher      unique_hash() const override;
    bool        equivalent(const value_t & other) const override;
    bool        nonequal(const value_t & other) const override;
};

struct value_string_t : value_t {
    value_string_t() = default;
    explicit value_string_t(const std::string & s) { val_str = string(s); }
    explicit value_string_t(string s) { val_str = std::move(s); }
    std::string type() const override { return "String"; }
    string      as_string() const override { return val_str; }
    bool        as_bool() const override { return val_str.length() != 0; }
    const builtin_table & get_builtins() const override;
    bool        is_hashable() const override { return true; }
    hasher      unique_hash() const override;
    std::string as_repr() const override;
    bool        equivalent(const value_t & other) const override;
};

struct value_bool_t : value_t {
    value int_counterpart;

    explicit value_bool_t(bool b);
    std::string type() const override { return "Boolean"; }
    int64_t     as_int() const override { return val_int; }
    string      as_string() const override { return string(val_int ? "True" : "False"); }
    bool        as_bool() const override { return val_int != 0; }
    const builtin_table & get_builtins() const override;
    bool        is_numeric() const override { return true; }
    bool        is_hashable() const override { return true; }
    hasher      unique_hash() const override;
    bool        equivalent(const value_t & other) const override;
    bool        nonequal(const value_t & other) const override;
};

struct value_array_t : value_t {
    value_array_t() = default;
    explicit value_array_t(std::vector<value> items) { val_arr = std::move(items); }
    ~value_array_t() override;
    std::string type() const override { return "Array"; }
    string      as_string() const override;
    bool        as_bool() const override { return !val_arr.empty(); }
    std::vector<value> & as_array() override { return val_arr; }
    const builtin_table & get_builtins() const override;
    value       at(int64_t index, const value & default_val) override;
    value       at(int64_t index) override;
    bool        is_hashable() const override;
    bool        is_immutable() const override { return false; }
    hasher      unique_hash() const override;
    bool        equivalent(const value_t & other) const override;

    void push_back(const value & v);
};

struct value_tuple_t : value_array_t {
    explicit value_tuple_t(std::vector<value> items) : value_array_t(std::move(items)) {}
    std::string type() const override { return "Tuple"; }
    bool        is_immutable() const override { return true; }
};

struct value_object_t : value_t {
    std::unordered_multimap<uint64_t, size_t> lookup; // key digest -> index into val_obj
    bool                                      has_builtins = true;

    value_object_t() = default;
    explicit value_object_t(const value & other);
    ~value_object_t() override;
    std::string type() const override { return "Object"; }
    string      as_string() const override;
    bool        as_bool() const override { return !val_obj.empty(); }
    std::vector<std::pair<value, value>> & as_ordered_object() override { return val_obj; }
    const builtin_table & get_builtins() const override;
    bool        has_key(const value & key) override;
    void        insert(const value & key, const value & val) override;
    void        insert(const std::string & key, const value & val);
    value       at(const value & key, const value & default_val) override;
    value       at(const value & key) override;
    value       at(const std::string & key, const value & default_val) override;
    value       at(const std::string & key) override;
    bool        is_hashable() const override;
    bool        is_immutable() const override { return false; }
    hasher      unique_hash() const override;
    bool        equivalent(const value_t & other) const override;

    // index of the pair whose key is equivalent, or -1; the key must be usable as a key
    long find(const value & key) const;
    long find(std::string_view key) const; // a String key with this text, without making one

    void rebuild_lookup();
};

struct value_none_t : value_t {
    std::string type() const override { return "None"; }
    string      as_string() const override { return string("None"); }
    bool        as_bool() const override { return false; }
    bool        is_none() const override { return true; }
    const builtin_table & get_builtins() const override;
    bool        is_hashable() const override { return true; }
    hasher      unique_hash() const override;
    std::string as_repr() const override { return "None"; }
    bool        equivalent(const value_t & other) const override { return other.is_none(); }
};

struct value_undefined_t : value_t {
    std::string hint;

    explicit value_undefined_t(std::string h = "") : hint(std::move(h)) {}
    std::string type() const override {
        return hint.empty() ? "Undefined" : "Undefined (hint: '" + hint + "')";
    }
    bool        as_bool() const override { return false; }
    bool        is_undefined() const override { return true; }
    const builtin_table & get_builtins() const override;
    hasher      unique_hash() const override;
    std::string as_repr() const override { return type(); }
    bool        equivalent(const value_t & other) const override { return other.is_undefined(); }
};

struct value_func_t : value_t {
    std::string name;
    value       bound_value;

    value_func_t(std::string n, func_handler f) : name(std::move(n)) { val_func = std::move(f); }
    value_func_t(std::string n, func_handler f, value bound) : name(std::move(n)), bound_value(std::move(bound)) {
        val_func = std::move(f);
    }
    ~value_func_t() override;
    std::string type() const override { return "Function"; }
    value       invoke(const func_args & args) const override;
    hasher      unique_hash() const override;
    std::string as_repr() const override;
    bool        equivalent(const value_t & other) const override;
};

struct value_kwarg_t : value_t {
    std::string key;
    value       val;

    value_kwarg_t(std::string k, value v) : key(std::move(k)), val(std::move(v)) {}
    std::string type() const override { return "KwArg"; }
    bool        is_hashable() const override { return true; }
    hasher      unique_hash() const override;
    std::string as_repr() const override { return "KwArg"; }
    bool        equivalent(const value_t & other) const override;
};

template <typename T, typename... Args> value mk_val(Args &&... args) {
    return std::make_shared<T>(std::forward<Args>(args)...);
}

template <typename T> bool is_val(const value & v) {
    return v && dynamic_cast<const T *>(v.get()) != nullptr;
}

// Exact-class check: a tuple is an array for is_val, but not for is_exact_val<value_array_t>.
template <typename T> bool is_exact_val(const value & v) {
    if (!v) {
        return false;
    }
    const auto & obj = *v; // typeid of a named object: no side effect for clang to report
    return typeid(obj) == typeid(T);
}

bool value_compare(const value & a, const value & b, value_compare_op op);

// True when target is v itself or is reachable from it through elements, keys, values, bound values and
// keyword values. Putting a container inside itself is refused with it: handles are reference-counted,
// so such a cycle would never be freed.
bool value_reaches(const value & v, const value_t * target);

// JSON conversion and the display form of one value.
value       from_json(const nlohmann::ordered_json & j, bool mark_input);
void        global_from_json(context & ctx, const nlohmann::ordered_json & j, bool mark_input);
std::string value_to_json(const value & v, int indent, const std::string & item_sep, const std::string & key_sep);
void        value_to_json_internal(std::string & out, const value & v, int level, int indent,
                                   const std::string & item_sep, const std::string & key_sep);
std::string value_to_string_repr(const value & v);

// Number texts that never depend on the locale.
std::string format_float_text(double v); // 2.5 -> "2.5", 3.0 -> "3.0"
std::string format_float_json(double v); // shortest round-trip text; inf, -inf and nan written out

} // namespace jinja
