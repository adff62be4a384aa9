// Sequence state kept in device buffers: a sequence saved from one cache and restored under another
// id into cells placed differently keeps its data; kept data that does not fit is refused.

#include "fixtures/tiny-arch.h"
#include "vomba-batch.h"
#include "vomba-context-state-device.h"
#include "vomba-kv-cache.h"
#include "vomba-model.h"

#include "zarn-backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct test_model {
    std::unique_ptr<vomba_model_tiny_fixture> model;

    test_model() {
        model = std::make_unique<vomba_model_tiny_fixture>(vomba_model_default_params());
        model->arch = LLM_ARCH_VOMBA;
        vomba_hparams & hp = model->hparams;
        hp.n_layer_all       = 2;
        hp.n_embd            = 64;
        hp.n_embd_head_k_raw = 16;
        hp.n_embd_head_v_raw = 16;
        hp.n_rot_raw         = 16;
        hp.rope_type         = 0;
        for (uint32_t il = 0; il < 2; ++il) {
            hp.n_head_arr[il]    = 4;
            hp.n_head_kv_arr[il] = 2;
        }
    }
};

std::unique_ptr<vomba_kv_cache> make_cache(const test_model & m, bool v_trans) {
    return std::make_unique<vomba_kv_cache>(*m.model, m.model->hparams, ZARN_TYPE_F32, ZARN_TYPE_F16, v_trans, false,
                                            true, 16, 3, 1, 0, VOMBA_SWA_TYPE_NONE, nullptr, nullptr, nullptr,
                                            nullptr);
}

// Positions 0.. of one sequence into the given cells.
void put_seq(vomba_kv_cache & kv, vomba_seq_id seq, const std::vector<uint32_t> & cells) {
    const uint32_t n = (uint32_t) cells.size();
    vomba_batch_allocr balloc(1);
    vomba_ubatch ub = balloc.ubatch_reserve(n, 1);
    ub.data->seq_id_unq[0] = seq;
    ub.data->seq_idx[seq]  = 0;
    ub.data->seq_id_data.assign(1, seq);
    for (uint32_t i = 0; i < n; ++i) {
        ub.pos[i]      = (vomba_pos) i;
        ub.n_seq_id[i] = 1;
        ub.seq_id[i]   = ub.data->seq_id_data.data();
    }
    vomba_kv_cache::slot_info sinfo;
    sinfo.s0 = sinfo.s1 = 0;
    sinfo.strm = { 0 };
    sinfo.idxs = { cells };
    kv.apply_ubatch(sinfo, ub);
}

// Every byte of the cache's keys and values set from its index and a seed.
void fill(vomba_kv_cache & kv, uint8_t seed) {
    zarn_backend_buffer_t buf = kv.get_k_storage(0)->buffer;
    ASSERT_TRUE(zarn_backend_buffer_is_host(buf));
    uint8_t * base = (uint8_t *) zarn_backend_buffer_get_base(buf);
    for (size_t i = 0; i < zarn_backend_buffer_get_size(buf); ++i) {
        base[i] = (uint8_t) (seed + i * 7 + i / 251);
    }
}

// The tensor bytes of one sequence's payload, in payload order (plain values left out).
struct tensor_bytes : public vomba_io_write_i {
    std::vector<uint8_t> data;
    void write(const void *, size_t) override {}
    void write_tensor(const zarn_tensor * t, size_t offset, size_t size) override {
        std::vector<uint8_t> tmp(size);
        zarn_backend_tensor_get(t, tmp.data(), offset, size);
        data.insert(data.end(), tmp.begin(), tmp.end());
    }
    size_t n_bytes() override { return data.size(); }
};

std::vector<uint8_t> seq_tensor_bytes(const vomba_kv_cache & kv, vomba_seq_id seq) {
    tensor_bytes w;
    kv.state_write(w, seq);
    return w.data;
}

// Saves seq of kv into buf through the device writer; returns the plain bytes written.
size_t save(const vomba_kv_cache & kv, vomba_seq_id seq, std::vector<uint8_t> & buf, vomba_seq_storage & storage) {
    vomba_io_write_device w(buf.data(), buf.size(), storage);
    kv.state_write(w, seq);
    w.finish();
    return w.n_bytes();
}

void restore(vomba_kv_cache & kv, vomba_seq_id seq, const std::vector<uint8_t> & buf, size_t size,
             const vomba_seq_storage & storage) {
    vomba_io_read_device r(buf.data(), size, storage);
    kv.state_read(r, seq);
    r.finish();
}

TEST(state_device, restored_into_cells_cut_differently) {
    for (bool v_trans : { true, false }) {
        SCOPED_TRACE(v_trans ? "values transposed" : "values in rows");
        test_model m;
        auto src = make_cache(m, v_trans);
        put_seq(*src, 0, { 0, 1, 2, 5, 6 }); // two ranges
        fill(*src, 3);

        vomba_seq_storage storage;
        std::vector<uint8_t> buf(4096);
        const size_t n = save(*src, 0, buf, storage);
        ASSERT_EQ(storage.size(), 1u);
        const zarn_backend_buffer_t first = storage.begin()->second.buf;

        // the same layout again keeps the buffer
        ASSERT_EQ(save(*src, 0, buf, storage), n);
        EXPECT_EQ(storage.begin()->second.buf, first);

        // cells 1 and 3 taken: the five cells go to 0, 2, 4, 5, 6, cut per cell
        auto dst = make_cache(m, v_trans);
        put_seq(*dst, 1, { 1, 3 });
        fill(*dst, 100);
        restore(*dst, 2, buf, n, storage);
        EXPECT_EQ(dst->seq_pos_max(2), 4);
        EXPECT_EQ(seq_tensor_bytes(*dst, 2), seq_tensor_bytes(*src, 0));
        EXPECT_EQ(dst->seq_pos_max(1), 1);
    }
}

TEST(state_device, kept_data_that_does_not_fit_is_refused) {
    test_model m;
    auto src = make_cache(m, true);
    put_seq(*src, 0, { 0, 1, 2 });
    fill(*src, 9);

    struct refusal_case {
        const char * why;
        bool         other_save; // a save of another length replaced the kept data
        size_t       extra;      // bytes after the state
        bool         no_storage;
        std::string  thrown;
    };
    const refusal_case cases[] = {
        { "nothing kept for the buffer type", false, 0, true, "memory buffer mismatch" },
        { "kept data of another save", true, 0, false, "memory buffer mismatch" },
        { "bytes after the state", false, 3, false, "3 bytes left after the sequence state" },
    };
    for (const refusal_case & c : cases) {
        SCOPED_TRACE(c.why);
        vomba_seq_storage storage;
        std::vector<uint8_t> buf(4096);
        const size_t n = save(*src, 0, buf, storage);
        if (c.other_save) {
            auto longer = make_cache(m, true);
            put_seq(*longer, 0, { 0, 1, 2, 3 });
            std::vector<uint8_t> other(4096);
            save(*longer, 0, other, storage);
        }
        if (c.no_storage) {
            storage.clear();
        }
        auto dst = make_cache(m, true);
        std::string thrown;
        try {
            restore(*dst, 1, buf, n + c.extra, storage);
        } catch (const std::runtime_error & e) {
            thrown = e.what();
        }
        EXPECT_EQ(thrown, c.thrown);
    }

    // a buffer too short for the plain values: reported, and the kept data stays as it was
    vomba_seq_storage storage;
    std::vector<uint8_t> buf(4096);
    save(*src, 0, buf, storage);
    const zarn_backend_buffer_t kept = storage.begin()->second.buf;
    std::vector<uint8_t> tiny(6);
    vomba_io_write_device w(tiny.data(), tiny.size(), storage);
    EXPECT_THROW(src->state_write(w, 0), std::runtime_error);
    EXPECT_EQ(storage.begin()->second.buf, kept);
}

} // namespace
