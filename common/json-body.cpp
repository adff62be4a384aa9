#include "json-body.h"

#include "json-depth.h"

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using ojson = nlohmann::ordered_json;

class ordered_builder : public nlohmann::json_sax<ojson> {
  public:
    explicit ordered_builder(size_t max_members) : max_members(max_members) {}

    ojson root;

    bool null() override { return put(nullptr); }

    bool boolean(bool v) override { return put(v); }

    bool number_integer(number_integer_t v) override { return put(v); }

    bool number_unsigned(number_unsigned_t v) override { return put(v); }

    bool number_float(number_float_t v, const string_t &) override { return put(v); }

    bool string(string_t & v) override { return put(std::move(v)); }

    bool binary(binary_t & v) override { return put(ojson::binary(std::move(v))); }

    bool start_object(std::size_t) override { return open(ojson::object()); }

    bool key(string_t & k) override {
        frame &           f       = open_frames.back();
        // the member list as the plain vector it is: the map's own search made every insertion linear
        auto & members = static_cast<ojson::object_t::Container &>(*f.value->get_ptr<ojson::object_t *>());
        // the first members are found by a short scan; past that an index keeps each new one O(1)
        if (f.index.empty() && members.size() >= k_scan_limit) {
            for (size_t i = 0; i < members.size(); ++i) {
                f.index.emplace(members[i].first, i);
            }
        }
        size_t found = members.size();
        if (f.index.empty()) {
            for (size_t i = 0; i < members.size(); ++i) {
                if (members[i].first == k) {
                    found = i;
                    break;
                }
            }
        } else {
            const auto it = f.index.find(k);
            if (it != f.index.end()) {
                found = it->second;
            }
        }
        if (found == members.size()) {
            if (members.size() >= max_members) {
                throw std::invalid_argument("JSON object has more than " + std::to_string(max_members) + " members");
            }
            if (!f.index.empty()) {
                f.index.emplace(k, members.size());
            }
            members.emplace_back(std::move(k), nullptr);
        }
        f.target = &members[found].second;
        return true;
    }

    bool end_object() override { return close(); }

    bool start_array(std::size_t) override { return open(ojson::array()); }

    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception & e) override {
        // a number beyond a double arrives here too, as an out-of-range error
        throw std::invalid_argument(e.what());
    }

  private:
    static constexpr size_t k_scan_limit = 16;

    size_t max_members;

    struct frame {
        ojson *                                 value  = nullptr;
        ojson *                                 target = nullptr; // an object's slot for the next value
        std::unordered_map<std::string, size_t> index;
    };

    std::vector<frame> open_frames;

    // Where the next value goes; parents never change while a child is open, so the pointer holds.
    ojson * slot() {
        if (open_frames.empty()) {
            return &root;
        }
        frame & f = open_frames.back();
        if (f.value->is_array()) {
            f.value->get_ptr<ojson::array_t *>()->emplace_back();
            return &f.value->get_ptr<ojson::array_t *>()->back();
        }
        return f.target;
    }

    template <typename T> bool put(T && v) {
        *slot() = ojson(std::forward<T>(v));
        return true;
    }

    bool open(ojson && empty) {
        ojson * at = slot();
        *at        = std::move(empty);
        open_frames.push_back(frame{ at, nullptr, {} });
        return true;
    }

    bool close() {
        open_frames.pop_back();
        return true;
    }
};

} // namespace

nlohmann::ordered_json common_json_parse_client(std::string_view text, size_t max_members) {
    common_json_check_depth(text);
    ordered_builder b(max_members);
    ojson::sax_parse(text, &b);
    return std::move(b.root);
}

void common_json_merge_missing(nlohmann::ordered_json & into, const nlohmann::ordered_json & from) {
    if (!into.is_object() || !from.is_object()) {
        return;
    }
    auto & members = static_cast<ojson::object_t::Container &>(*into.get_ptr<ojson::object_t *>());
    // room first: the views below point into the members' keys, which must not move afterwards
    members.reserve(members.size() + from.size());
    std::unordered_set<std::string_view> present;
    present.reserve(members.size());
    for (const auto & m : members) {
        present.insert(m.first);
    }
    for (const auto & [k, v] : from.items()) {
        // keys of from are distinct, so only the members present before can clash
        if (present.count(k) == 0) {
            members.emplace_back(k, v);
        }
    }
}

