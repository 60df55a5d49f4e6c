/*
 * Turns JSON text into events from nlohmann's SAX parser and feeds them to one of two handlers:
 * one assembles the value, the other only counts. A handler refuses the text by returning false,
 * which stops the parser at that event and makes sax_parse return false. Both handlers count a
 * container as a value when it opens and check depth there, so they must stay in step for
 * is_object to agree with parse. Each call makes its own handler, so no state passes from one text
 * to the next.
 */
#include "collection/peer_json.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace peer_json {
namespace {

using Json = nlohmann::ordered_json;

// An object or array being read. An object keeps its members in a vector with a hash index
// beside it, and becomes a Json object only when it is complete.
struct Container {
    bool object = false;
    std::vector<std::pair<std::string, Json>> members;
    std::unordered_map<std::string, std::size_t> index;
    // Overwritten by the next key event, so a repeated key may leave its old text here.
    std::string key;  // the key whose value comes next
    Json array = Json::array();
};

// Keeps the open containers on a stack, innermost last. A scalar or a finished container goes
// through place() into the container now on top, or becomes the root when none is open.
class Builder {
  public:
    explicit Builder(const Limits& limits) : limits_(limits) {}

    bool null() { return add(Json(nullptr)); }
    bool boolean(bool value) { return add(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t&) {
        return add(Json(value));
    }
    bool string(Json::string_t& value) { return add(Json(std::move(value))); }
    bool binary(Json::binary_t&) { return false; }  // never produced by JSON text

    // The parser's size hint is ignored, as text does not announce how many members follow.
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }

    bool key(Json::string_t& key) {
        // Counted before the key is stored: with max_keys 2, the third key ends the parse, even if
        // it repeats an earlier one.
        if (++keys_ > limits_.max_keys) {
            return false;
        }
        stack_.back().key = std::move(key);
        return true;
    }

    bool end_object() {
        // The container leaves the stack before its value is placed, because place() writes into
        // the top, which must by then be the parent.
        Container done = std::move(stack_.back());
        stack_.pop_back();
        Json object(Json::value_t::object);
        // The ordered object's own insertion searches its keys; its members are unique here,
        // so they go straight into the vector beneath it.
        auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
            *object.get_ptr<Json::object_t*>());
        members.reserve(done.members.size());
        for (auto& [key, value] : done.members) {
            members.emplace_back(std::move(key), std::move(value));
        }
        // Goes to place() and not add(): the object was already counted by open(), and add() would
        // count it twice.
        return place(std::move(object));
    }

    bool end_array() {
        Json array = std::move(stack_.back().array);
        stack_.pop_back();
        return place(std::move(array));
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    std::optional<Json> take() { return std::move(root_); }

  private:
    bool open(bool object) {
        // Depth is tested before the push: with max_depth 2, "[[1]]" opens at sizes 0 and 1, while
        // a third bracket finds size 2 and is refused.
        if (stack_.size() >= limits_.max_depth || !count_value()) {
            return false;
        }
        stack_.emplace_back();
        stack_.back().object = object;
        return true;
    }

    bool add(Json value) { return count_value() && place(std::move(value)); }

    // Counts scalars and containers alike, so "[1,2]" uses three values.
    bool count_value() { return ++values_ <= limits_.max_values; }

    bool place(Json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return true;
        }
        Container& parent = stack_.back();
        if (!parent.object) {
            parent.array.push_back(std::move(value));
            return true;
        }
        // The index takes a copy of the key, which leaves parent.key intact to be moved into
        // members below. The position stored is the size before the append. For
        // {"a":1,"b":2,"a":3}, the index holds a at 0 and b at 1; the third key finds 0, and the
        // result is {"a":3,"b":2}.
        const auto [found, added] = parent.index.try_emplace(parent.key, parent.members.size());
        if (added) {
            parent.members.emplace_back(std::move(parent.key), std::move(value));
        } else {
            parent.members[found->second].second = std::move(value);
        }
        return true;
    }

    // Held by reference: the limits must outlive the handler, as they do within one call of parse
    // or is_object.
    const Limits& limits_;
    std::vector<Container> stack_;
    std::optional<Json> root_;
    std::size_t keys_ = 0;
    std::size_t values_ = 0;
};

// Follows the same limits as Builder, keeping only counts.
class Checker {
  public:
    explicit Checker(const Limits& limits) : limits_(limits) {}

    bool null() { return count_value(); }
    bool boolean(bool) { return count_value(); }
    bool number_integer(Json::number_integer_t) { return count_value(); }
    bool number_unsigned(Json::number_unsigned_t) { return count_value(); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return count_value(); }
    bool string(Json::string_t&) { return count_value(); }
    bool binary(Json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool key(Json::string_t&) { return ++keys_ <= limits_.max_keys; }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    bool root_is_object() const { return root_is_object_; }

  private:
    bool open(bool object) {
        if (depth_ >= limits_.max_depth || !count_value()) {
            return false;
        }
        // Only the outermost container decides the answer; a scalar root never gets here and
        // leaves the flag false.
        if (depth_ == 0) {
            root_is_object_ = object;
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    bool count_value() { return ++values_ <= limits_.max_values; }

    const Limits& limits_;
    std::size_t depth_ = 0;
    std::size_t keys_ = 0;
    std::size_t values_ = 0;
    bool root_is_object_ = false;
};

}  // namespace

bool is_object(std::string_view text, const Limits& limits) {
    Checker checker(limits);
    // The flag is set as soon as the root opens, so it counts only after the whole text has
    // parsed: "{" alone sets it and still fails.
    return Json::sax_parse(text, &checker) && checker.root_is_object();
}

std::optional<Json> parse(std::string_view text, const Limits& limits) {
    Builder builder(limits);
    if (!Json::sax_parse(text, &builder)) {
        return std::nullopt;
    }
    return builder.take();
}

}  // namespace peer_json
