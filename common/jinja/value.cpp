/*
 * Implements how template values are compared, hashed, printed, indexed, released and converted to
 * and from JSON. Equality, hashing and key lookup work as one system: an object finds a key by its
 * digest and then confirms it with equivalent(), so values that may equal each other as keys have
 * to produce the same digest. Recursive walks over containers share a per-thread depth counter,
 * while destructors share a per-thread list of handles waiting to be released. JSON input is built
 * bottom-up into values, and printing walks them back into one growing string that is checked
 * against a size limit.
 */
#include "jinja/value.h"

#include "jinja/builtins.h"
#include "jinja/runtime.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <charconv>
#include <stdexcept>
#include <unordered_set>

namespace jinja {

// ---- depth guard and deferred release ------------------------------------------------------------

static thread_local int t_value_depth = 0;

value_depth_guard::value_depth_guard() {
    // A destructor does not run for an object whose constructor threw, so the count is taken back
    // here before throwing. With 256 guards alive the next one fails, and the counter still reads
    // 256 for the guards being unwound.
    if (++t_value_depth > k_max_value_depth) {
        --t_value_depth;
        throw std::runtime_error("Value nesting too deep (more than " + std::to_string(k_max_value_depth) +
                                 " levels, or a value that contains itself)");
    }
}

value_depth_guard::~value_depth_guard() {
    --t_value_depth;
}

// Releasing a deeply nested value would recurse once per level in the destructors; children are
// instead parked here and released one by one by the outermost destructor.
// Destructors never throw: parking a handle that finds no memory (a render that ran out of it is being
// unwound) releases it in place instead, one level of recursion more.
static thread_local std::vector<value> * t_graveyard = nullptr;

// Needs t_graveyard to be set, so it is called only from the callbacks that release_later() runs.
// Null handles are skipped, and h is empty afterwards on each path.
static void park(value & h) noexcept {
    if (!h) {
        return;
    }
    try {
        t_graveyard->push_back(std::move(h)); // on failure h is left as it was
    } catch (...) {
        h.reset();
    }
}

// The first destructor on a thread installs a local list, parks its children and drains the list;
// destructors triggered meanwhile find t_graveyard set and merely add their own children. A list
// nested 100000 levels deep is thus released by the loop one level at a time, with a nearly
// constant stack depth.
template <typename Each> static void release_later(Each && each) noexcept {
    if (t_graveyard) {
        each();
        return;
    }
    std::vector<value> grave;
    t_graveyard = &grave;
    each();
    while (!grave.empty()) {
        // The handle leaves the list before it is released, because its destructor may push more
        // handles into grave and reallocate it.
        value v = std::move(grave.back());
        grave.pop_back();
        v.reset();
    }
    // Has to be reset before grave goes out of scope, or the next destructor on this thread would
    // park into a dead vector.
    t_graveyard = nullptr;
}

// n is the size the container would have after the change, so callers pass size() + 1 before
// adding one item. Exactly k_max_container_items is still accepted.
void check_container_items(size_t n, bool object) {
    if (n > k_max_container_items) {
        throw std::runtime_error(std::string(object ? "Object too large (more than " : "List too long (more than ") +
                                 std::to_string(k_max_container_items) + (object ? " keys)" : " items)"));
    }
}

value_t::~value_t() = default;

value_array_t::~value_array_t() {
    release_later([this] {
        for (auto & h : val_arr) {
            park(h);
        }
        val_arr.clear();
    });
}

value_object_t::~value_object_t() {
    release_later([this] {
        for (auto & [k, v] : val_obj) {
            park(k);
            park(v);
        }
        // The index in lookup holds plain positions and no handles, so only the pairs need
        // parking.
        val_obj.clear();
    });
}

// A bound value can be a container that itself holds functions, so it takes the same deferred
// route as list elements.
value_func_t::~value_func_t() {
    release_later([this] { park(bound_value); });
}

// ---- numbers ---------------------------------------------------------------------------------------

static int64_t saturate_to_int64(double d) {
    // NaN has to be caught first: it fails both range checks below and would reach the cast, which
    // is undefined for it.
    if (std::isnan(d)) {
        return 0;
    }
    // The bounds are asymmetric because 2^63 has an exact double but INT64_MAX does not.
    // Everything from 2^63 upwards saturates, while -2^63 itself still fits and goes through the
    // cast.
    if (d >= 9223372036854775808.0) {
        return INT64_MAX;
    }
    if (d < -9223372036854775808.0) {
        return INT64_MIN;
    }
    return (int64_t) d;
}

// Gives the hash functions the exact bit pattern, so a fraction is never lost through an integer
// conversion.
static uint64_t double_bits(double d) {
    uint64_t b;
    memcpy(&b, &d, sizeof(b));
    return b;
}

std::string format_float_text(double v) {
    if (std::isnan(v)) {
        return "nan";
    }
    if (std::isinf(v)) {
        return v < 0 ? "-inf" : "inf";
    }
    // In fixed notation the largest double has 309 digits before the point; with a sign, the point
    // and six decimals that is 317 characters, so the buffer suffices.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, 6);
    std::string s(buf, res.ptr);
    // Trailing zeros go, but one digit stays after the point: 2.5 is written as 2.500000 and
    // becomes 2.5, while 3.000000 shrinks to "3." and gets its zero back as 3.0. A tiny value such
    // as 1e-7 has already been rounded to 0.000000 and ends as 0.0.
    while (!s.empty() && s.back() == '0') {
        s.pop_back();
    }
    if (!s.empty() && s.back() == '.') {
        s += '0';
    }
    return s;
}

std::string format_float_json(double v) {
    if (std::isnan(v)) {
        return "nan";
    }
    if (std::isinf(v)) {
        return v < 0 ? "-inf" : "inf";
    }
    char buf[64];
    // Without a format argument to_chars picks the shortest text that reads back to the same
    // double, so 3.0 becomes 3 here, unlike in format_float_text().
    auto res = std::to_chars(buf, buf + sizeof(buf), v);
    return std::string(buf, res.ptr);
}

// val_flt holds the number only if a double can represent it exactly; otherwise it is an infinity
// of the same sign. 2^53+1 rounds to 2^53, fails the round trip and gets infinity, so it cannot
// equal a Float that is merely close.
value_int_t::value_int_t(int64_t v) {
    val_int = v;
    const double d = (double) v;
    // INT64_MAX needs the second test: it rounds up to 2^63, which saturates back to INT64_MAX and
    // would pass as exact.
    if (saturate_to_int64(d) == v && d != 9223372036854775808.0) {
        val_flt = d;
    } else {
        val_flt = v > 0 ? INFINITY : -INFINITY;
    }
}

// Numbers up to INT64_MAX become ordinary signed Integers, so is_unsigned is set only above that
// range. Each number keeps a single representation, which matters because unique_hash() mixes in
// the flag.
value value_int_t::make_unsigned(uint64_t u) {
    if (u <= (uint64_t) INT64_MAX) {
        return mk_val<value_int_t>((int64_t) u);
    }
    auto v         = std::make_shared<value_int_t>(0);
    v->val_int     = (int64_t) u;
    v->is_unsigned = true;
    const double d = (double) u;
    // The range test has to precede the cast: UINT64_MAX rounds up to 2^64, and converting that
    // back to uint64_t would be undefined.
    v->val_flt     = (d < 18446744073709551616.0 && (uint64_t) d == u) ? d : INFINITY;
    return v;
}

string value_int_t::as_string() const {
    char buf[32];
    auto res = is_unsigned ? std::to_chars(buf, buf + sizeof(buf), (uint64_t) val_int)
                           : std::to_chars(buf, buf + sizeof(buf), val_int);
    return string(std::string(buf, res.ptr));
}

// Turns a kind name into the number that starts the hash of that kind, so equal payloads of
// different kinds get different digests. Callers keep it in a function-local static and compute it
// once.
static uint64_t kind_id(const char * name) {
    hasher h;
    h.update(std::string_view(name));
    return h.digest();
}

hasher value_int_t::unique_hash() const {
    hasher h;
    static const uint64_t k_id = kind_id("Integer");
    h.update(k_id);
    h.update((uint64_t) val_int);
    h.update(double_bits(val_flt));
    if (is_unsigned) {
        h.update((uint64_t) 1);
    }
    return h;
}

// Two Integers compare through wide() in 128 bits, so the signed and unsigned ranges never alias.
// Against a Float or Boolean both val_int and val_flt have to agree: 1 equals 1.0 and True, but
// not 1.5, where the integer parts match and the doubles do not.
bool value_int_t::equivalent(const value_t & other) const {
    if (auto * o = dynamic_cast<const value_int_t *>(&other)) {
        return wide() == o->wide();
    }
    if (!other.is_numeric() || is_unsigned) {
        return false;
    }
    return val_int == other.val_int && val_flt == other.val_flt;
}

// Not the negation of equivalent(): a different class makes it true at once, so Integer 1 and
// Float 1.0 satisfy both == and !=. Callers should not derive one operator from the other.
bool value_int_t::nonequal(const value_t & other) const {
    if (typeid(other) != typeid(*this)) {
        return true;
    }
    return wide() != static_cast<const value_int_t &>(other).wide();
}

value_float_t::value_float_t(double v) {
    val_flt         = v;
    // Infinities and NaN get 0 here; val_flt alone identifies them.
    val_int         = std::isfinite(v) ? saturate_to_int64(v) : 0;
    int_counterpart = mk_val<value_int_t>(val_int);
}

string value_float_t::as_string() const {
    return string(format_float_text(val_flt));
}

hasher value_float_t::unique_hash() const {
    // A Float without a fraction borrows the Integer digest, so 2.0 finds an object entry stored
    // under 2. Negative zero also passes this test and hashes like Integer 0. Infinities and NaN
    // fail it, since their val_int is 0, and hash as Float.
    if (val_flt == (double) val_int) {
        return int_counterpart->unique_hash();
    }
    hasher h;
    static const uint64_t k_id = kind_id("Float");
    h.update(k_id);
    h.update((uint64_t) val_int);
    h.update(double_bits(val_flt));
    return h;
}

bool value_float_t::equivalent(const value_t & other) const {
    // The Integer side decides, which keeps the rule for unsigned values in one place. The call
    // cannot bounce back, because value_int_t::equivalent() does not delegate.
    if (dynamic_cast<const value_int_t *>(&other)) {
        return other.equivalent(*this);
    }
    return other.is_numeric() && val_int == other.val_int && val_flt == other.val_flt;
}

bool value_float_t::nonequal(const value_t & other) const {
    if (typeid(other) != typeid(*this)) {
        return true;
    }
    // Follows floating-point rules, so NaN is unequal even to itself.
    return val_flt != other.val_flt;
}

value_bool_t::value_bool_t(bool b) {
    val_int         = b ? 1 : 0;
    val_flt         = b ? 1.0 : 0.0;
    // True hashes as Integer 1 and False as Integer 0. As equivalent() also treats them as equal
    // to those numbers, True, 1 and 1.0 all address the same object entry.
    int_counterpart = mk_val<value_int_t>(val_int);
}

hasher value_bool_t::unique_hash() const {
    return int_counterpart->unique_hash();
}

bool value_bool_t::equivalent(const value_t & other) const {
    if (dynamic_cast<const value_int_t *>(&other)) {
        return other.equivalent(*this);
    }
    return other.is_numeric() && val_int == other.val_int && val_flt == other.val_flt;
}

bool value_bool_t::nonequal(const value_t & other) const {
    if (typeid(other) != typeid(*this)) {
        return true;
    }
    return val_int != other.val_int;
}

// ---- base operations ------------------------------------------------------------------------------

void value_t::throw_type_error(const std::string & msg) const {
    // The message starts with the kind of the value, as in "Integer is not an array value".
    throw std::runtime_error(type() + " " + msg);
}

// Defaults for operations a kind does not support; each kind overrides the ones it has. No return
// statement is needed because throw_type_error() is marked noreturn.
int64_t value_t::as_int() const { throw_type_error("is not an int value"); }
double  value_t::as_float() const { throw_type_error("is not a float value"); }
string  value_t::as_string() const { throw_type_error("is not a string value"); }
bool    value_t::as_bool() const { throw_type_error("is not a bool value"); }
std::vector<value> & value_t::as_array() { throw_type_error("is not an array value"); }
std::vector<std::pair<value, value>> & value_t::as_ordered_object() { throw_type_error("is not an object value"); }
value value_t::invoke(const func_args &) const { throw_type_error("is not a function value"); }
const builtin_table & value_t::get_builtins() const { throw_type_error("has no builtins"); }
bool  value_t::has_key(const value &) { throw_type_error("is not an object value"); }
void  value_t::insert(const value &, const value &) { throw_type_error("is not an object value"); }
value value_t::at(const value &, const value &) { throw_type_error("is not an object value"); }
value value_t::at(const value &) { throw_type_error("is not an object value"); }
value value_t::at(const std::string &, const value &) { throw_type_error("is not an object value"); }
value value_t::at(const std::string &) { throw_type_error("is not an object value"); }
value value_t::at(int64_t, const value &) { throw_type_error("is not an array value"); }
value value_t::at(int64_t) { throw_type_error("is not an array value"); }

std::string value_t::as_repr() const {
    return as_string().str();
}

// ---- strings --------------------------------------------------------------------------------------

hasher value_string_t::unique_hash() const {
    // The lookup by std::string_view in value_object_t repeats this sequence, kind id first and
    // then the text. Both have to feed the hasher alike, or string keys will no longer be found.
    hasher h;
    static const uint64_t k_id = kind_id("String");
    h.update(k_id);
    val_str.hash_update(h);
    return h;
}

// Lists each part on its own line with its origin, which as_string() does not show.
// value_to_string_repr() handles strings itself, so this form does not appear inside printed
// lists.
std::string value_string_t::as_repr() const {
    std::string out;
    for (const auto & p : val_str.parts) {
        out += p.is_input ? "INPUT: " : "TMPL:  ";
        out += p.text;
        out += "\n";
    }
    return out;
}

// Only the joined text counts: neither the division into parts nor their input flags affect
// equality.
bool value_string_t::equivalent(const value_t & other) const {
    return typeid(other) == typeid(*this) && val_str.str() == other.val_str.str();
}

// ---- arrays ---------------------------------------------------------------------------------------

string value_array_t::as_string() const {
    value_depth_guard guard;
    const bool  tuple = is_immutable();
    std::string out   = tuple ? "(" : "[";
    for (size_t i = 0; i < val_arr.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += value_to_string_repr(val_arr[i]);
        // Checked after each element, because the depth guard does not bound size: a list holding
        // the same child twice, repeated over 30 levels, is shallow but would print more than 2^30
        // elements.
        if (out.size() > k_max_string_bytes) {
            throw std::runtime_error("String too long (more than " + std::to_string(k_max_string_bytes) + " bytes)");
        }
    }
    // A tuple of one element keeps a trailing comma, as in (1,), to set it apart from a
    // parenthesised value.
    if (tuple && val_arr.size() == 1) {
        out += ",";
    }
    out += tuple ? ")" : "]";
    return string(std::move(out));
}

// Negative indexes count from the end: with three elements, -1 becomes 2 and returns the last one,
// while -4 becomes -1 and yields default_val. The returned handle shares the element with the
// list.
value value_array_t::at(int64_t index, const value & default_val) {
    const int64_t n = (int64_t) val_arr.size();
    if (index < 0) {
        index += n;
    }
    if (index < 0 || index >= n) {
        return default_val;
    }
    return val_arr[(size_t) index];
}

value value_array_t::at(int64_t index) {
    const int64_t n = (int64_t) val_arr.size();
    if (index < 0) {
        index += n;
    }
    if (index < 0 || index >= n) {
        throw std::runtime_error("Index " + std::to_string(index) + " out of bounds for array of size " +
                                 std::to_string(n));
    }
    return val_arr[(size_t) index];
}

// Each element has to be immutable as well as hashable. A list of numbers passes, a list holding
// another list does not. Passing does not make a list usable as an object key, since check_key()
// also asks whether the list itself is immutable.
bool value_array_t::is_hashable() const {
    value_depth_guard guard;
    for (const auto & e : val_arr) {
        if (!e->is_immutable() || !e->is_hashable()) {
            return false;
        }
    }
    return true;
}

hasher value_array_t::unique_hash() const {
    value_depth_guard guard;
    hasher h;
    static const uint64_t k_tuple = kind_id("Tuple"), k_array = kind_id("Array");
    h.update(is_immutable() ? k_tuple : k_array);
    for (const auto & e : val_arr) {
        // Element digests are mixed in order, so position matters. Because 1 and 1.0 share a
        // digest, the tuples (1, 2) and (1.0, 2) do too, in line with equivalent().
        h.mix_word(e->unique_hash().digest());
    }
    return h;
}

bool value_array_t::equivalent(const value_t & other) const {
    value_depth_guard guard;
    // The exact class has to match, so a list never equals a tuple with the same elements. Both
    // sides also have to be hashable, which means that lists holding lists or undefined values
    // compare as unequal.
    if (typeid(other) != typeid(*this)) {
        return false;
    }
    if (!is_hashable() || !other.is_hashable() || val_arr.size() != other.val_arr.size()) {
        return false;
    }
    for (size_t i = 0; i < val_arr.size(); ++i) {
        if (!val_arr[i]->equivalent(*other.val_arr[i])) {
            return false;
        }
    }
    return true;
}

void value_array_t::push_back(const value & v) {
    if (is_immutable()) {
        throw std::runtime_error("Attempting to modify immutable type");
    }
    // Runs before the append, so a refused push leaves the list as it was.
    check_container_items(val_arr.size() + 1, false);
    val_arr.push_back(v);
}

// ---- objects --------------------------------------------------------------------------------------

value_object_t::value_object_t(const value & other) {
    if (other.get() == this) {
        return;
    }
    // A shallow copy: the pairs are new, but their handles still point to the same keys and
    // values. A source of another kind throws here.
    val_obj = other->as_ordered_object();
    rebuild_lookup();
}

// lookup stores positions in val_obj, and insert() keeps the two in step. Code that removes or
// reorders pairs directly, for example through as_ordered_object(), has to call this afterwards,
// or find() will follow stale positions.
void value_object_t::rebuild_lookup() {
    lookup.clear();
    for (size_t i = 0; i < val_obj.size(); ++i) {
        lookup.emplace(val_obj[i].first->unique_hash().digest(), i);
    }
}

// A key that changed after insertion would no longer match its stored digest, so lists and objects
// are refused. A tuple is accepted only if its elements qualify too. The key must not be null.
static void check_key(const value & key) {
    if (!key->is_immutable() || !key->is_hashable()) {
        throw std::runtime_error("Object key of unhashable type: " + key->type());
    }
}

// Different keys can share a digest, so every candidate is confirmed by comparison. The lowest
// position wins because the multimap promises no order by position, and val_obj may hold
// duplicates that did not come through insert().
long value_object_t::find(const value & key) const {
    const uint64_t d = key->unique_hash().digest();
    auto range = lookup.equal_range(d);
    long best = -1;
    for (auto it = range.first; it != range.second; ++it) {
        if (*val_obj[it->second].first == *key && (best < 0 || (long) it->second < best)) {
            best = (long) it->second;
        }
    }
    return best;
}

long value_object_t::find(std::string_view key) const {
    static const uint64_t k_id = kind_id("String");
    hasher h;
    h.update(k_id);
    h.update(key);
    auto range = lookup.equal_range(h.digest());
    long best = -1;
    for (auto it = range.first; it != range.second; ++it) {
        const value & k = val_obj[it->second].first;
        // The kind test comes first since a key of another kind may share the digest, and the text
        // comparison comes last because str() builds a new string.
        if (is_exact_val<value_string_t>(k) && (best < 0 || (long) it->second < best) && k->val_str.str() == key) {
            best = (long) it->second;
        }
    }
    return best;
}

bool value_object_t::has_key(const value & key) {
    check_key(key);
    return find(key) >= 0;
}

void value_object_t::insert(const value & key, const value & val) {
    if (is_immutable()) {
        throw std::runtime_error("Attempting to modify immutable type");
    }
    check_key(key);
    const long i = find(key);
    if (i >= 0) {
        // Only the value is replaced; the pair keeps its place and its first key. Inserting under
        // 1.0 where 1 exists leaves the Integer key in place.
        val_obj[(size_t) i].second = val;
        return;
    }
    // Reached only for a new key, so overwriting still works in an object that is already full.
    check_container_items(val_obj.size() + 1, true);
    // val_obj.size() is the position the pair is about to take, so the index entry has to be made
    // before the append.
    lookup.emplace(key->unique_hash().digest(), val_obj.size());
    val_obj.emplace_back(key, val);
}

void value_object_t::insert(const std::string & key, const value & val) {
    insert(mk_val<value_string_t>(key), val);
}

// default_val covers only a missing key; a key of an unhashable type still throws.
value value_object_t::at(const value & key, const value & default_val) {
    check_key(key);
    const long i = find(key);
    return i >= 0 ? val_obj[(size_t) i].second : default_val;
}

value value_object_t::at(const value & key) {
    check_key(key);
    const long i = find(key);
    if (i < 0) {
        throw std::runtime_error("Key '" + key->as_string().str() + "' not found in value of type " + type());
    }
    return val_obj[(size_t) i].second;
}

value value_object_t::at(const std::string & key, const value & default_val) {
    return at(mk_val<value_string_t>(key), default_val);
}

value value_object_t::at(const std::string & key) {
    return at(mk_val<value_string_t>(key));
}

string value_object_t::as_string() const {
    value_depth_guard guard;
    std::string out = "{";
    for (size_t i = 0; i < val_obj.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += value_to_string_repr(val_obj[i].first);
        out += ": ";
        out += value_to_string_repr(val_obj[i].second);
        if (out.size() > k_max_string_bytes) {
            throw std::runtime_error("String too long (more than " + std::to_string(k_max_string_bytes) + " bytes)");
        }
    }
    out += "}";
    return string(std::move(out));
}

bool value_object_t::is_hashable() const {
    value_depth_guard guard;
    // Keys are not tested because insert() has already put them through check_key().
    for (const auto & [k, v] : val_obj) {
        if (!v->is_immutable() || !v->is_hashable()) {
            return false;
        }
    }
    return true;
}

hasher value_object_t::unique_hash() const {
    value_depth_guard guard;
    hasher h;
    static const uint64_t k_id = kind_id("Object");
    h.update(k_id);
    // Pairs are mixed in insertion order and equivalent() compares them by position, so two
    // objects with the same pairs in a different order are neither equal nor alike in digest.
    for (const auto & [k, v] : val_obj) {
        h.mix_word(k->unique_hash().digest());
        h.mix_word(v->unique_hash().digest());
    }
    return h;
}

bool value_object_t::equivalent(const value_t & other) const {
    value_depth_guard guard;
    if (typeid(other) != typeid(*this)) {
        return false;
    }
    if (!is_hashable() || !other.is_hashable() || val_obj.size() != other.val_obj.size()) {
        return false;
    }
    for (size_t i = 0; i < val_obj.size(); ++i) {
        if (!val_obj[i].first->equivalent(*other.val_obj[i].first) ||
            !val_obj[i].second->equivalent(*other.val_obj[i].second)) {
            return false;
        }
    }
    return true;
}

// ---- the other kinds ------------------------------------------------------------------------------

hasher value_none_t::unique_hash() const {
    hasher h;
    static const uint64_t k_id = kind_id("None");
    h.update(k_id);
    return h;
}

// The hint stays out of the digest, matching equivalent(), for which any two undefined values are
// equal.
hasher value_undefined_t::unique_hash() const {
    hasher h;
    static const uint64_t k_id = kind_id("Undefined");
    h.update(k_id);
    return h;
}

// Works on a copy because args belongs to the caller. A bound value becomes the first argument: a
// function bound to "x" and called with 1 receives "x" and then 1.
value value_func_t::invoke(const func_args & args) const {
    func_args copy = args;
    copy.func_name = name;
    if (bound_value) {
        copy.push_front(bound_value);
    }
    return val_func(copy);
}

hasher value_func_t::unique_hash() const {
    hasher h;
    static const uint64_t k_id = kind_id("Function");
    h.update(k_id);
    // Neither the name nor the bound value is mixed in, so all functions share one digest, just as
    // equivalent() treats any two of them as equal.
    h.update((uint64_t) 0);
    return h;
}

std::string value_func_t::as_repr() const {
    value_depth_guard guard;
    return type() + "<" + name + ">(" + (bound_value ? bound_value->as_repr() : std::string()) + ")";
}

bool value_func_t::equivalent(const value_t & other) const {
    return typeid(other) == typeid(*this);
}

hasher value_kwarg_t::unique_hash() const {
    value_depth_guard guard;
    // Continues from the hasher state of the value instead of mixing in its digest, then adds the
    // kind and the keyword.
    hasher h = val->unique_hash();
    static const uint64_t k_id = kind_id("KwArg");
    h.update(k_id);
    h.update(std::string_view(key));
    return h;
}

bool value_kwarg_t::equivalent(const value_t & other) const {
    auto * o = dynamic_cast<const value_kwarg_t *>(&other);
    // The values are compared as handles, not by content: two keyword arguments match only if they
    // share the same value object.
    return o && typeid(other) == typeid(*this) && o->key == key && o->val == val;
}

// ---- usage marks ----------------------------------------------------------------------------------

void value_t::stats_t::mark_used(const value & v, bool deep) {
    if (!v) {
        return;
    }
    v->stats.used = true;
    if (!deep) {
        return;
    }
    // Taken only for deep marking, after the value itself is marked. No visited set is kept, so a
    // child shared by two parents is walked twice, and a container that holds itself ends in the
    // depth error.
    value_depth_guard guard;
    if (is_val<value_array_t>(v)) {
        for (const auto & e : v->val_arr) {
            mark_used(e, true);
        }
    } else if (is_val<value_object_t>(v)) {
        for (const auto & [k, e] : v->val_obj) {
            mark_used(k, true);
            mark_used(e, true);
        }
    }
}

// ---- containment --------------------------------------------------------------------------------

static bool reaches(const value & v, const value_t * target, std::unordered_set<const value_t *> & seen) {
    if (!v) {
        return false;
    }
    if (v.get() == target) {
        return true;
    }
    // Each value is expanded at most once per query. That keeps shared children from being
    // searched repeatedly and stops the walk on cycles that do not include the target.
    if (!seen.insert(v.get()).second) {
        return false;
    }
    value_depth_guard guard;
    // val_arr and val_obj live in the base class and are simply empty for other kinds, so no kind
    // test is needed. Bound and keyword values belong to derived classes and need the casts below.
    for (const auto & e : v->val_arr) {
        if (reaches(e, target, seen)) {
            return true;
        }
    }
    for (const auto & [k, e] : v->val_obj) {
        if (reaches(k, target, seen) || reaches(e, target, seen)) {
            return true;
        }
    }
    if (auto * f = dynamic_cast<const value_func_t *>(v.get())) {
        return reaches(f->bound_value, target, seen);
    }
    if (auto * kw = dynamic_cast<const value_kwarg_t *>(v.get())) {
        return reaches(kw->val, target, seen);
    }
    return false;
}

// Throws rather than answers when the search goes deeper than k_max_value_depth.
bool value_reaches(const value & v, const value_t * target) {
    std::unordered_set<const value_t *> seen;
    return reaches(v, target, seen);
}

// ---- comparison -----------------------------------------------------------------------------------

template <typename T> static bool apply_op(const T & a, const T & b, value_compare_op op) {
    switch (op) {
        case op_eq: return a == b;
        case op_ge: return a >= b;
        case op_gt: return a > b;
        case op_lt: return a < b;
        case op_ne: return a != b;
    }
    return false;
}

// Integers go through wide() because val_flt is infinite for those without an exact double. Here
// 2^53+1 is rounded to 2^53 instead.
static double number_as_double(const value & v) {
    if (auto * i = dynamic_cast<const value_int_t *>(v.get())) {
        return (double) i->wide();
    }
    return v->val_flt;
}

// The kinds are matched exactly, so a Boolean does not count as a number here. A pair that no
// branch covers, such as two lists, leaves the result false whichever operator is asked for.
bool value_compare(const value & a, const value & b, value_compare_op op) {
    const bool a_int = is_exact_val<value_int_t>(a), b_int = is_exact_val<value_int_t>(b);
    const bool a_num = a_int || is_exact_val<value_float_t>(a);
    const bool b_num = b_int || is_exact_val<value_float_t>(b);
    const bool a_str = is_exact_val<value_string_t>(a), b_str = is_exact_val<value_string_t>(b);
    bool result = false;
    if (a_int && b_int) {
        // exact in 64 bits (and beyond, for unsigned values): doubles cannot tell 2^53+1 from 2^53+3
        result = apply_op(static_cast<const value_int_t &>(*a).wide(), static_cast<const value_int_t &>(*b).wide(), op);
    } else if (a_num && b_num) {
        result = apply_op(number_as_double(a), number_as_double(b), op);
    } else if ((a_num && b_str) || (a_str && (b_num || b_str))) {
        // A number compared with a string is printed first and then compared byte by byte. So 10
        // sorts before "9", and the Float 3.0 equals "3.0" but not "3".
        result = apply_op(a->as_string().str(), b->as_string().str(), op);
    } else if (is_exact_val<value_bool_t>(a) && is_exact_val<value_bool_t>(b)) {
        if (op == op_eq) {
            result = a->as_bool() == b->as_bool();
        } else if (op == op_ne) {
            result = a->as_bool() != b->as_bool();
        } else {
            throw std::runtime_error("Unsupported comparison operator for bool type");
        }
    }
    if (is_debug_enabled()) {
        printf("%s:%-3d : Comparing types: %s and %s result=%d\n", "jinja-value", 1450, a->type().c_str(),
               b->type().c_str(), result ? 1 : 0);
    }
    return result;
}

// ---- JSON -----------------------------------------------------------------------------------------

static value from_json_at(const nlohmann::ordered_json & j, bool mark_input) {
    using t = nlohmann::ordered_json::value_t;
    switch (j.type()) {
        case t::null: return mk_val<value_none_t>();
        case t::boolean: return mk_val<value_bool_t>(j.get<bool>());
        case t::number_integer: return mk_val<value_int_t>(j.get<int64_t>());
        // The JSON parser reports non-negative integers as unsigned, so an ordinary 5 comes
        // through here and make_unsigned() turns it into a plain Integer.
        case t::number_unsigned: return value_int_t::make_unsigned(j.get<uint64_t>());
        case t::number_float: return mk_val<value_float_t>(j.get<double>());
        case t::string: {
            auto v = mk_val<value_string_t>(j.get_ref<const std::string &>());
            if (mark_input) {
                v->val_str.mark_input();
            }
            return v;
        }
        case t::array: {
            value_depth_guard guard;
            auto arr = std::make_shared<value_array_t>();
            arr->val_arr.reserve(j.size());
            for (const auto & e : j) {
                arr->val_arr.push_back(from_json_at(e, mark_input));
            }
            return arr;
        }
        case t::object: {
            value_depth_guard guard;
            auto obj = std::make_shared<value_object_t>();
            for (const auto & [k, e] : j.items()) {
                // The input flag is passed down to string values only; keys are created unflagged.
                obj->insert(k, from_json_at(e, mark_input));
            }
            return obj;
        }
        // Reached for binary data and for a discarded parse result.
        default: throw std::runtime_error("Unsupported JSON value type");
    }
}

value from_json(const nlohmann::ordered_json & j, bool mark_input) {
    return from_json_at(j, mark_input);
}

void global_from_json(context & ctx, const nlohmann::ordered_json & j, bool mark_input) {
    if (!j.is_object()) {
        throw std::runtime_error("global_from_json: input JSON value must be an object");
    }
    for (const auto & [k, e] : j.items()) {
        if (is_debug_enabled()) {
            printf("%s:%-3d : global_from_json: setting key '%s'\n", "jinja-value", 1461, k.c_str());
        }
        // Members are added one by one, so if a later one fails to convert, the earlier ones
        // remain set.
        ctx.variables->insert(k, from_json(e, mark_input));
    }
}

static void json_escape(std::string & out, const std::string & s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            case 0x22: out += "\\\""; break;
            case 0x5C: out += "\\\\"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else {
                    out += (char) c;
                }
        }
    }
    out += '"';
}

void value_to_json_internal(std::string & out, const value & v, int level, int indent, const std::string & item_sep,
                            const std::string & key_sep) {
    // Tested on entry to every value, so a structure that shares children many times over is
    // stopped while the text is still growing.
    if (out.size() > k_max_string_bytes) {
        throw std::runtime_error("String too long (more than " + std::to_string(k_max_string_bytes) + " bytes)");
    }
    // A negative indent puts everything on one line, 0 breaks lines without indenting, and larger
    // values indent by that many spaces per level. With indent 2, items of the outermost list get
    // two spaces and its closing bracket none.
    const char * nl  = indent >= 0 ? "\n" : "";
    auto         pad = [&](int k) {
        if (indent >= 1) {
            out.append((size_t) indent * (size_t) k, ' ');
        }
    };
    // The null handle is tested first, so the branches below can dereference v. Functions and
    // keyword arguments have no JSON form and are written as null.
    if (!v || v->is_none() || v->is_undefined() || is_val<value_func_t>(v) || is_val<value_kwarg_t>(v)) {
        out += "null";
    } else if (is_exact_val<value_bool_t>(v)) {
        out += v->val_int ? "true" : "false";
    } else if (is_exact_val<value_int_t>(v)) {
        out += v->as_string().str();
    } else if (is_exact_val<value_float_t>(v)) {
        out += format_float_json(v->val_flt);
    } else if (is_exact_val<value_string_t>(v)) {
        json_escape(out, v->val_str.str());
    } else if (is_val<value_array_t>(v)) {
        // level only controls the indentation; this guard is what ends the walk for a container
        // that holds itself.
        value_depth_guard guard;
        out += "[";
        // An empty list stays [] on one line even when indentation is on.
        if (!v->val_arr.empty()) {
            out += nl;
            for (size_t i = 0; i < v->val_arr.size(); ++i) {
                pad(level + 1);
                value_to_json_internal(out, v->val_arr[i], level + 1, indent, item_sep, key_sep);
                if (i + 1 < v->val_arr.size()) {
                    out += item_sep;
                }
                out += nl;
            }
            pad(level);
        }
        out += "]";
    } else if (is_val<value_object_t>(v)) {
        value_depth_guard guard;
        out += "{";
        if (!v->val_obj.empty()) {
            out += nl;
            for (size_t i = 0; i < v->val_obj.size(); ++i) {
                pad(level + 1);
                // JSON names have to be strings, so other keys are printed first: Integer 1
                // becomes "1" and True becomes "True".
                json_escape(out, v->val_obj[i].first->as_string().str());
                out += key_sep;
                value_to_json_internal(out, v->val_obj[i].second, level + 1, indent, item_sep, key_sep);
                if (i + 1 < v->val_obj.size()) {
                    out += item_sep;
                }
                out += nl;
            }
            pad(level);
        }
        out += "}";
    } else {
        out += "null";
    }
}

std::string value_to_json(const value & v, int indent, const std::string & item_sep, const std::string & key_sep) {
    std::string out;
    value_to_json_internal(out, v, 0, indent, item_sep, key_sep);
    if (is_debug_enabled()) {
        printf("%s:%-3d : value_to_json: result=%s\n", "jinja-value", 1550, out.c_str());
    }
    return out;
}

// v must not be null. Strings get single quotes and are otherwise copied as they are; one that
// contains a single quote is written as a JSON string instead, so it's appears in double quotes
// with its special characters escaped.
std::string value_to_string_repr(const value & v) {
    if (!is_exact_val<value_string_t>(v)) {
        return v->as_repr();
    }
    std::string text = v->val_str.str();
    if (text.find('\'') == std::string::npos) {
        return "'" + text + "'";
    }
    return value_to_json(v, -1, ", ", ": ");
}

} // namespace jinja
