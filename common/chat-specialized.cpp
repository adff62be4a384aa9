// Hand-written handlers for known template families, recognised by their source text. No family is
// handled yet: every template takes the generic road.

#include "chat.h"

std::optional<common_chat_params> common_chat_try_specialized_template(const common_chat_template & /*tmpl*/,
                                                                       const std::string & /*src*/,
                                                                       autoparser::generation_params & /*params*/) {
    return std::nullopt;
}
