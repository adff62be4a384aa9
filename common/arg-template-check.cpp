#define ZARN_FILE "common/arg-template-check"
#include "jinja/jinja.h"
#include "log.h"
#include "vomba.h"

#include <nlohmann/json.hpp>

#include <string>

// Whether a chat template can render a one-message conversation. The chat layer owns this check; until
// it is linked in, this weak definition stands in for it with the same behaviour.
__attribute__((weak)) bool common_chat_verify_template(const std::string & tmpl, bool use_jinja) {
    try {
        if (!use_jinja) {
            const vomba_chat_message msg = { "user", "test" };
            if (vomba_chat_apply_template(tmpl.c_str(), &msg, 1, true, nullptr, 0) < 0) {
                throw std::runtime_error("this custom template is not supported, try using --jinja");
            }
            return true;
        }
        const auto     globals = nlohmann::ordered_json::parse(
            R"({"messages":[{"role":"user","content":"test"}],"add_generation_prompt":true,"bos_token":"","eos_token":""})");
        jinja::lexer   lx;
        auto           lexed = lx.tokenize(tmpl);
        jinja::program prog  = jinja::parse_from_tokens(lexed);
        jinja::context ctx(lexed.source);
        jinja::global_from_json(ctx, globals, false);
        jinja::runtime rt(ctx);
        rt.gather_string_parts(rt.execute(prog));
        return true;
    } catch (const std::exception & e) {
        LOG_ERR("%s: failed to apply template: %s\n", __func__, e.what());
        return false;
    }
}
