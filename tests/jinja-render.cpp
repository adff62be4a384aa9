// jinja-render TPL CONTEXT.json: renders a template file with the members of a JSON object as globals
// and prints the output. Errors go to standard error with exit code 1.

#include "jinja/jinja.h"

#include <stdio.h>

#include <fstream>
#include <sstream>

static bool read_file(const char * path, std::string & out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    out = ss.str();
    return true;
}

int main(int argc, char ** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s TPL CONTEXT.json\n", argv[0]);
        return 2;
    }
    std::string tpl, ctx_text;
    if (!read_file(argv[1], tpl)) {
        fprintf(stderr, "cannot read template '%s'\n", argv[1]);
        return 1;
    }
    if (!read_file(argv[2], ctx_text)) {
        fprintf(stderr, "cannot read context '%s'\n", argv[2]);
        return 1;
    }
    try {
        const auto globals = nlohmann::ordered_json::parse(ctx_text);
        jinja::lexer   lx;
        auto           lexed = lx.tokenize(tpl);
        jinja::program prog  = jinja::parse_from_tokens(lexed);
        jinja::context ctx(lexed.source);
        jinja::global_from_json(ctx, globals, false);
        jinja::runtime rt(ctx);
        const std::string out = rt.gather_string_parts(rt.execute(prog))->val_str.str();
        fwrite(out.data(), 1, out.size(), stdout);
    } catch (const std::exception & e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
