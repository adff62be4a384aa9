#pragma once

// Main-loop work of the tasks that do not generate text: embedding and rerank outputs of a decoded
// batch view, slot file actions and adapter scales. Main thread only; each call sends its result.

#include "server-context.h"

// An embedding or rerank task cannot be cut over several batches unless the context keeps a memory
// and pools the last token.
bool server_embd_can_split(vomba_context * ctx);

// Results from the outputs of the view just decoded (entries [i0, i0 + n) of the step's batch).
void server_send_embedding(server_response & results, vomba_context * ctx, const server_slot & slot,
                           const vomba_batch & batch, int32_t i0, int32_t n);
void server_send_rerank(server_response & results, vomba_context * ctx, const server_slot & slot,
                        const vomba_batch & batch, int32_t i0, int32_t n);

// Slot save, restore and erase. A busy slot defers the task; false then (nothing was sent).
bool server_slot_file_action(server_task & task, std::vector<server_slot> & slots, vomba_context * ctx,
                             server_response & results);

// Adapter list and scales over the server's adapter list.
// Same adapters with the same scales, in the same order.
bool server_lora_equal(const std::vector<common_adapter_lora_info> & a, const std::vector<common_adapter_lora_info> & b);

// At least one adapter enabled, and every enabled one carries activation tokens.
bool server_lora_all_alora(const std::vector<common_adapter_lora_info> & l);
// The indexes of the enabled adapters.
std::vector<size_t> server_lora_enabled_ids(const std::vector<common_adapter_lora_info> & l);
// Whether moving from cur to next (which differ) must drop the cached prompt: not when only activated
// adapters are enabled on both sides, since they leave the tokens before their activation alone.
bool server_lora_should_clear_cache(const std::vector<common_adapter_lora_info> & cur,
                                    const std::vector<common_adapter_lora_info> & next);

void server_lora_task(const server_task & task, std::vector<common_adapter_lora_info> & loras,
                      const vomba_vocab * vocab, server_response & results);
