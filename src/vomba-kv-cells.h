#pragma once

// Cell bookkeeping of one stream of a KV cache: which position each cell holds, for which
// sequences, and how far its position moved since the keys were last rotated. Per sequence it keeps
// how many cells hold each position, so the smallest and largest position are answered without a
// scan. No tensor data.
//
// Invariants between two operations of the cache:
//  1. a cell is empty  <=>  pos == -1  <=>  its sequence set is empty  <=>  it is not in `used`;
//  2. seq_pos[s][p] == c > 0  <=>  c non-empty cells hold s at position p (no entry has count 0);
//  3. an empty cell has shift 0.

#include "vomba-batch.h"

#include "zarn.h"

#include <bitset>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

// Second and third position plane of the token that filled a cell.
struct vomba_kv_cell_ext {
    vomba_pos x = 0; // plane 2
    vomba_pos y = 0; // plane 1

    bool is_2d_gt(vomba_pos ox, vomba_pos oy) const { return (y > oy) || (y == oy && x > ox); }
};

class vomba_kv_cells {
  public:
    void reset() {
        for (uint32_t i = 0; i < pos.size(); ++i) {
            pos[i]   = -1;
            ext[i]   = {};
            shift[i] = 0;
            seq[i].reset();
        }
        has_shift = false;
        used.clear();
        for (auto & m : seq_pos) {
            m.clear();
        }
    }

    void reset_shift() {
        has_shift = false;
        for (auto & s : shift) {
            s = 0;
        }
    }

    uint32_t size() const { return (uint32_t) pos.size(); }

    void resize(uint32_t n) {
        pos.resize(n);
        ext.resize(n);
        shift.resize(n);
        seq.resize(n);
        reset();
    }

    bool is_empty(uint32_t i) const {
        ZARN_ASSERT(i < pos.size());
        return pos[i] == -1;
    }

    uint32_t get_used() const { return (uint32_t) used.size(); }

    // largest used index + 1, 0 when nothing is used
    uint32_t used_max_p1() const { return used.empty() ? 0 : *used.rbegin() + 1; }

    bool get_has_shift() const { return has_shift; }

    // What the listed cells hold (pos, ext, seq), without the per-sequence maps a full copy builds.
    struct saved {
        std::vector<vomba_pos>         pos;
        std::vector<vomba_kv_cell_ext> ext;
        std::vector<vomba_seq_set>     seq;
    };

    saved save(const std::vector<uint32_t> & idxs) const {
        saved res;
        res.pos.resize(idxs.size());
        res.ext.resize(idxs.size());
        res.seq.resize(idxs.size());
        for (size_t j = 0; j < idxs.size(); ++j) {
            const uint32_t i = idxs[j];
            ZARN_ASSERT(i < pos.size());
            res.pos[j] = pos[i];
            res.ext[j] = ext[i];
            res.seq[j] = seq[i];
        }
        return res;
    }

    // Writes back what save took with the same index list.
    void restore(const std::vector<uint32_t> & idxs, const saved & other) {
        restore(idxs, other.pos, other.ext, other.seq);
    }

    // A copy of the listed cells: pos, ext and seq only (shift 0, used and seq_pos left empty).
    vomba_kv_cells cp(const std::vector<uint32_t> & idxs) const {
        vomba_kv_cells res;
        res.resize((uint32_t) idxs.size());
        saved s = save(idxs);
        res.pos = std::move(s.pos);
        res.ext = std::move(s.ext);
        res.seq = std::move(s.seq);
        return res;
    }

    // Writes back a copy made by cp with the same index list.
    void set(const std::vector<uint32_t> & idxs, const vomba_kv_cells & other) {
        restore(idxs, other.pos, other.ext, other.seq);
    }

    // Empties the cell whatever it holds.
    void rm(uint32_t i) {
        ZARN_ASSERT(i < pos.size());
        ZARN_ASSERT(pos[i] != -1);
        seq_pos_rm(i);
        seq[i].reset();
        pos[i]   = -1;
        ext[i]   = {};
        shift[i] = 0;
        used.erase(i);
    }

    // Takes s from the cell; true when the cell became empty.
    bool seq_rm(uint32_t i, vomba_seq_id s) {
        ZARN_ASSERT(i < pos.size());
        ZARN_ASSERT(seq[i].test(s));
        ZARN_ASSERT(pos[i] != -1);
        seq[i].reset(s);
        seq_pos_dec(s, pos[i]);
        if (seq[i].none()) {
            pos[i]   = -1;
            ext[i]   = {};
            shift[i] = 0;
            used.erase(i);
            return true;
        }
        return false;
    }

    // Keeps only s in the cell; true when the cell was emptied (it did not hold s).
    bool seq_keep(uint32_t i, vomba_seq_id s) {
        ZARN_ASSERT(i < pos.size());
        if (seq[i].test(s)) {
            seq_pos_rm(i);
            seq[i].reset();
            seq[i].set(s);
            seq_pos_inc(s, pos[i]);
            return false;
        }
        if (seq[i].any()) {
            seq_pos_rm(i);
            seq[i].reset();
            pos[i]   = -1;
            ext[i]   = {};
            shift[i] = 0;
            used.erase(i);
            return true;
        }
        return false;
    }

    bool seq_has(uint32_t i, vomba_seq_id s) const {
        ZARN_ASSERT(i < pos.size());
        return seq[i].test(s);
    }

    uint32_t seq_count(uint32_t i) const {
        ZARN_ASSERT(i < pos.size());
        return (uint32_t) seq[i].count();
    }

    // s joins a non-empty cell.
    void seq_add(uint32_t i, vomba_seq_id s) {
        ZARN_ASSERT(i < pos.size());
        ZARN_ASSERT(pos[i] != -1);
        seq[i].set(s); // out of range for s >= VOMBA_MAX_SEQ before anything changes
        seq_pos_inc(s, pos[i]);
    }

    // the lowest sequence of the cell, -1 when it has none
    vomba_seq_id seq_get(uint32_t i) const {
        ZARN_ASSERT(i < pos.size());
        if (seq[i].none()) {
            return -1;
        }
        for (int s = 0; s < VOMBA_MAX_SEQ; ++s) {
            if (seq[i].test(s)) {
                return s;
            }
        }
        return -1;
    }

    vomba_pos seq_pos_min(vomba_seq_id s) const {
        const auto & m = seq_pos.at(s);
        return m.empty() ? -1 : m.begin()->first;
    }

    vomba_pos seq_pos_max(vomba_seq_id s) const {
        const auto & m = seq_pos.at(s);
        return m.empty() ? -1 : m.rbegin()->first;
    }

    vomba_pos pos_get(uint32_t i) const {
        ZARN_ASSERT(i < pos.size());
        return pos[i];
    }

    vomba_kv_cell_ext ext_get(uint32_t i) const {
        ZARN_ASSERT(i < pos.size());
        return ext[i];
    }

    vomba_pos get_shift(uint32_t i) const {
        ZARN_ASSERT(i < pos.size());
        return shift[i];
    }

    // An empty cell gets a position; its sequences follow with seq_add.
    void pos_set(uint32_t i, vomba_pos p) {
        ZARN_ASSERT(i < pos.size());
        ZARN_ASSERT(pos[i] == -1);
        ZARN_ASSERT(seq[i].none());
        pos[i] = p;
        used.insert(i);
    }

    void ext_set(uint32_t i, vomba_kv_cell_ext e) {
        ZARN_ASSERT(i < pos.size());
        ext[i] = e;
    }

    // Moves a non-empty cell by d; true when its position became negative and it was emptied.
    bool pos_add(uint32_t i, vomba_pos d) {
        ZARN_ASSERT(i < pos.size());
        ZARN_ASSERT(pos[i] != -1);
        seq_pos_rm(i);
        has_shift = true;
        // in 64 bits: a shift of the full range must not overflow before the cell is dropped
        if ((int64_t) pos[i] + d < 0) {
            seq[i].reset();
            pos[i]   = -1;
            ext[i]   = {};
            shift[i] = 0;
            used.erase(i);
            return true;
        }
        pos[i]   += d;
        shift[i] += d;
        seq_pos_add(i);
        return false;
    }

    // Divides the position of a non-empty cell by d (truncating); the change enters its shift.
    void pos_div(uint32_t i, int d) {
        ZARN_ASSERT(i < pos.size());
        ZARN_ASSERT(pos[i] != -1);
        ZARN_ASSERT(d != 0);
        const vomba_pos p_old = pos[i];
        seq_pos_rm(i);
        pos[i]   /= d;
        shift[i] += pos[i] - p_old;
        seq_pos_add(i);
        has_shift = true;
    }

    // the count of the cell's position in the maps of its sequences, down / up by one
    void seq_pos_rm(uint32_t i) {
        for (int s = 0; s < VOMBA_MAX_SEQ; ++s) {
            if (seq[i].test(s)) {
                seq_pos_dec(s, pos[i]);
            }
        }
    }

    void seq_pos_add(uint32_t i) {
        for (int s = 0; s < VOMBA_MAX_SEQ; ++s) {
            if (seq[i].test(s)) {
                seq_pos_inc(s, pos[i]);
            }
        }
    }

  private:
    void seq_pos_dec(vomba_seq_id s, vomba_pos p) {
        auto & m  = seq_pos.at(s);
        auto   it = m.find(p);
        ZARN_ASSERT(it != m.end());
        if (--it->second == 0) {
            m.erase(it);
        }
    }

    void seq_pos_inc(vomba_seq_id s, vomba_pos p) { seq_pos.at(s)[p]++; }

    bool has_shift = false;

    void restore(const std::vector<uint32_t> & idxs, const std::vector<vomba_pos> & o_pos,
                 const std::vector<vomba_kv_cell_ext> & o_ext, const std::vector<vomba_seq_set> & o_seq) {
        ZARN_ASSERT(idxs.size() == o_pos.size());
        for (size_t j = 0; j < idxs.size(); ++j) {
            const uint32_t i = idxs[j];
            ZARN_ASSERT(i < pos.size());
            if (pos[i] != -1) {
                seq_pos_rm(i);
                used.erase(i);
            }
            pos[i] = o_pos[j];
            ext[i] = o_ext[j];
            seq[i] = o_seq[j];
            if (pos[i] != -1) {
                used.insert(i);
                seq_pos_add(i);
            }
        }
    }

    std::set<uint32_t> used;

    std::vector<vomba_pos>         pos;
    std::vector<vomba_kv_cell_ext> ext;
    std::vector<vomba_pos>         shift;
    std::vector<vomba_seq_set>     seq;

    std::vector<std::map<vomba_pos, int32_t>> seq_pos = std::vector<std::map<vomba_pos, int32_t>>(VOMBA_MAX_SEQ);
};
