#pragma once

// Requests in the OpenAI Responses, Anthropic Messages and audio transcription forms rewritten as
// chat-completions bodies, which then take the chat road. Pure functions of their input (the logger
// aside): safe from any thread. Client faults throw std::invalid_argument with the text the client sees.

#include "server-common.h"
#include "server-http.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct common_chat_templates;

json server_chat_convert_responses_to_chatcmpl(const json & body);

json server_chat_convert_anthropic_to_oai(const json & body);

// Rewrites the per-request field of a leading billing header line to a fixed value, so that requests
// differing only there render the same system text. The length stays.
void normalize_anthropic_billing_header(std::string & text);

// One user turn asking for a transcript, with the uploaded "file" as its only media item (its bytes go
// to out_files); marker is the text that stands for a media item in the prompt.
json convert_transcriptions_to_chatcmpl(const json & body, const common_chat_templates * tmpls,
                                        const std::map<std::string, uploaded_file> & files,
                                        std::vector<std::vector<uint8_t>> & out_files, const std::string & marker);
