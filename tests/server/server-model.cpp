/*
 * Builds a vocabulary and a decoder into one model file, and starts the server program.
 * server_model_write fills a vocab_fixture, turns it into a vorf_context and merges that into the
 * model through the spec's extra_kv hook. server_spawn shares no state with it: it forks, sends
 * the child's output to the log and replaces the child with VOMBA_SERVER_BIN.
 */
#include "server-model.h"

#include "fixtures/vocab-fixtures.h"

#include "vorf.h"

#include <fcntl.h>
#include <unistd.h>

#ifndef VOMBA_SERVER_BIN
#    error "VOMBA_SERVER_BIN must name the server program"
#endif

namespace {

// A user message "hi" renders as <|im_start|>user, a newline, hi<|im_end|> and a newline. The
// doubled backslashes leave \n for the template engine to turn into the newline.
const char * k_chatml =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + "
    "'\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

// SentencePiece pieces: single characters for any JSON text, and a few longer ones scored above their parts.
void add_spm_pieces(vocab_fixture & vf) {
    // The UTF-8 bytes of U+2581, which SentencePiece uses for a blank.
    const std::string sp = "\xE2\x96\x81";
    for (const char * c : { "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r",
                            "s", "t", "u", "v", "w", "x", "y", "z", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
                            "{", "}", "[", "]", "\"", ":", ",", ".", "<", ">", "|", "_", "-" }) {
        vf.add(c, 1, -10.0f);
    }
    vf.add(sp, 1, -5.0f);
    // Scored above the blank (-5) and "<" (-10), so the two merge into this piece.
    vf.add(sp + "<", 1, -1.0f);
    for (const char * w : { "im", "start", "end", "assistant", "user", "system", "tool", "call", "name", "arguments" }) {
        vf.add(w, 1, -2.0f);
    }
}

} // namespace

bool server_model_write(const std::string & path, tiny_model_spec spec, const server_model_options & opt) {
    vocab_fixture vf;
    if (opt.spm) {
        vocab_fixture_add_spm_specials(vf);
        add_spm_pieces(vf);
        // The ids are literals, so the specials have to be added before the other pieces.
        vf.u32_keys = { { "tokenizer.zarn.bos_token_id", 1 }, { "tokenizer.zarn.eos_token_id", 2 } };
    } else {
        vf.model = "gpt2";
        vocab_fixture_add_byte_level(vf);
        const int32_t bos = vf.add("<s>", 3);
        const int32_t eos = vf.add("</s>", 3);
        vf.add("<|im_start|>", 3);
        const int32_t im_end = vf.add("<|im_end|>", 3);
        vf.u32_keys  = { { "tokenizer.zarn.bos_token_id", (uint32_t) bos },
                         { "tokenizer.zarn.eos_token_id", (uint32_t) eos },
                         { "tokenizer.zarn.eot_token_id", (uint32_t) im_end } };
    }
    if (opt.fim) {
        const char * keys[][2] = { { "<|fim_prefix|>", "tokenizer.zarn.fim_pre_token_id" },
                                   { "<|fim_suffix|>", "tokenizer.zarn.fim_suf_token_id" },
                                   { "<|fim_middle|>", "tokenizer.zarn.fim_mid_token_id" },
                                   { "<|file_sep|>", "tokenizer.zarn.fim_sep_token_id" } };
        for (const auto & k : keys) {
            // Appends to the list assigned in either branch above, so it must come after them.
            vf.u32_keys.push_back({ k[1], (uint32_t) vf.add(k[0], 3) });
        }
    }
    vf.bool_keys = { { "tokenizer.zarn.add_bos_token", true } };
    vf.str_keys  = { { "tokenizer.chat_template", k_chatml } };
    if (opt.rerank_template) {
        vf.str_keys.push_back({ "tokenizer.chat_template.rerank", "<s>{query}|{document}</s>" });
    }
    vorf_context * vctx = vocab_fixture_write(vf);

    // Taken after the last add, so that the decoder's size matches the vocabulary.
    spec.n_vocab                = (uint32_t) vf.tokens.size();
    const std::string arch_name = spec.arch;
    // The hook holds vctx as a bare pointer, so vctx is freed only after the tiny_model's scope
    // has ended.
    spec.extra_kv               = [vctx, arch_name](vorf_context * c) {
        vorf_set_kv(c, vctx);
        vorf_set_val_str(c, "general.architecture", arch_name.c_str()); // the vocabulary's keys name "vomba"
    };
    bool ok       = false;
    {
        tiny_model file(spec);
        ok = file.write(path);
    }
    vorf_free(vctx);
    return ok;
}

pid_t server_spawn(const std::vector<std::string> & args, const std::string & log_path) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        // Both descriptors share one file offset, so stdout and stderr append to each other
        // instead of overwriting.
        dup2(fd, 2);
        std::vector<std::string> all = { VOMBA_SERVER_BIN };
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        // The pointers lead into the strings of all, which must not change before execv.
        for (auto & a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers inherited from the parent,
        // which would otherwise run in the child too; 127 is the shell's code for a command that
        // cannot be run.
        _exit(127);
    }
    return pid;
}
