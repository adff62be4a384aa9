#pragma once

// Bodies and prompts of the routes that are not chat: embedding and rerank answers, the
// fill-in-the-middle and rerank prompts, and token texts. Stateless apart from the infill prompt's
// constant pieces, tokenised once; safe from any thread.

#include "server-common.h"

#include <cstdint>
#include <string>
#include <vector>

// Standard base64 (A-Z a-z 0-9 + /, "=" padding) of the bytes.
std::string base64_encode(const unsigned char * data, size_t n);

// {"model", "object": "list", "usage", "data"}: each result's "embedding" as numbers, or as base64 of
// its little-endian floats; "index" is the position in the list.
json format_embeddings_response_oaicompat(const json & request, const std::string & model_name, const json & embeddings,
                                          bool use_base64);

// Results sorted by score, highest first, cut to top_n: a bare array of {"index", "score"} (and
// "text" with "return_text") in the TEI form, else {"model", "object", "usage", "results"} with
// "relevance_score". A negative top_n throws std::invalid_argument.
json format_response_rerank(const json & request, const std::string & model_name, const json & ranks, bool is_tei_format,
                            std::vector<std::string> & texts, int32_t top_n);

// [extra tail] [BOS] prefix-token prefix-tail prompt suffix-token suffix-head middle-token, the
// prefix and suffix parts swapped with spm_infill; each piece cut to fit the batch and context.
std::vector<vomba_token> format_prompt_infill(const vomba_vocab * vocab, const json & input_prefix,
                                              const json & input_suffix, const json & input_extra, int32_t n_batch,
                                              int32_t n_predict, int32_t n_ctx, bool spm_infill,
                                              const std::vector<vomba_token> & tokens_prompt);

// The model's "rerank" template with each placeholder filled once, or query and document joined by
// the vocabulary's end and separator tokens.
server_tokens format_prompt_rerank(const vomba_model * model, const vomba_vocab * vocab, const void * mctx,
                                   const std::string & query, const std::string & doc);

// Every token of the vocabulary with its probability at output idx (softmax over all logits); the
// first n_probs entries are the most likely, highest first, the rest in no particular order.
std::vector<vomba_token_data> get_token_probabilities(vomba_context * ctx, int32_t idx, size_t n_probs);

// Every token's piece with special tokens rendered.
std::string tokens_to_str(const vomba_vocab * vocab, const std::vector<vomba_token> & tokens);
std::string tokens_to_str(const vomba_context * ctx, const std::vector<vomba_token> & tokens);

// A token's piece; a lone byte of 0x80 or above as "byte: \x" and two hex digits; -1 gives "".
std::string tokens_to_output_formatted_string(const vomba_context * ctx, vomba_token token);
