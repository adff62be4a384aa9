/*
 * Writes a tiny model file, with or without a byte-level vocabulary, and keeps one loaded model
 * for the whole process. common_test_context reaches that model through common_shared_model, whose
 * first call writes, loads and deletes a temporary file. A failed write or load aborts, so callers
 * get no error to check.
 */
#include "common-fixture.h"

#include "fixtures/tiny-model.h"
#include "fixtures/vocab-fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

common_test_model common_test_write_model(const std::string & path, bool with_vocab,
                                          const std::function<void(vorf_context *)> & extra_kv) {
    common_test_model r;
    r.path = path;
    tiny_model_spec spec = tiny_model_spec_reference();
    vorf_context * vctx = nullptr;
    if (with_vocab) {
        vocab_fixture vf;
        vf.model = "gpt2";
        vocab_fixture_add_byte_level(vf);
        r.bos               = vf.add("<s>", 3);
        r.eos               = vf.add("</s>", 3);
        r.long_special_text = "<|a-control-token-longer-than-twenty-two-bytes|>";
        r.long_special      = vf.add(r.long_special_text, 3);
        vf.u32_keys  = { { "tokenizer.zarn.bos_token_id", (uint32_t) r.bos },
                         { "tokenizer.zarn.eos_token_id", (uint32_t) r.eos } };
        vf.bool_keys = { { "tokenizer.zarn.add_bos_token", true } };
        vctx = vocab_fixture_write(vf);
        // Counted after the last add, so the control tokens are included.
        spec.n_vocab = (uint32_t) vf.tokens.size();
    }
    // The vocabulary keys go in first, so extra_kv runs with them in place. vctx is captured as a
    // bare pointer, so this must not run after the vorf_free below.
    spec.extra_kv = [vctx, extra_kv](vorf_context * c) {
        if (vctx != nullptr) {
            vorf_set_kv(c, vctx);
        }
        if (extra_kv) {
            extra_kv(c);
        }
    };
    tiny_model file(spec);
    if (vctx != nullptr) {
        vorf_free(vctx);
    }
    if (!file.write(r.path)) {
        abort();
    }
    return r;
}

const common_test_model & common_shared_model() {
    static common_test_model m = [] {
        common_test_model r =
            common_test_write_model(testing::TempDir() + "common-model-" + std::to_string(getpid()) + ".vorf");
        vomba_model_params mp = vomba_model_default_params();
        mp.load_mode          = VOMBA_LOAD_MODE_NONE;
        r.model               = vomba_model_load_from_file(r.path.c_str(), mp);
        // Removed before the null check, so a failed load leaves no file behind; r.path keeps the
        // name of a file that is gone.
        std::remove(r.path.c_str());
        if (r.model == nullptr) {
            abort();
        }
        return r;
    }();
    return m;
}

vomba_context * common_test_context(uint32_t n_ctx, uint32_t n_seq_max) {
    vomba_context_params p = vomba_context_default_params();
    p.n_ctx           = n_ctx;
    // Both batch sizes equal the context size, so one batch can fill it.
    p.n_batch         = n_ctx;
    p.n_ubatch        = n_ctx;
    p.n_seq_max       = n_seq_max;
    p.n_threads       = 2;
    p.n_threads_batch = 2;
    p.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_DISABLED;
    return vomba_init_from_model(common_shared_model().model, p);
}
