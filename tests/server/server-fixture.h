#pragma once

// The real vomba-server started as a child process on 127.0.0.1, and the model files it serves:
// written by the fixture kit's container writer, with a byte-level vocabulary and a ChatML template.

#include <httplib.h>

#include <string>
#include <sys/types.h>
#include <vector>

struct server_test_models {
    std::string chat;   // tiny decoder, vocabulary, ChatML template, 8192 training context
    std::string sparse; // the same vocabulary over ~100 MB of zero weights: loads slowly enough to watch
    std::string embed;  // the same vocabulary over the cache-less "vomba-embed" decoder, with a rerank template
    std::string fim;    // the chat model with fill-in-the-middle tokens (prefix, suffix, middle, separator)
    std::string short_ctx; // the chat model with a 100-token training context: its slots hold exactly 100
    std::string swa;       // a gemma2 decoder whose attention layers mostly see a 5-token sliding window
    std::string chat_spm;  // the chat model over a SentencePiece vocabulary without ChatML tokens
};

// Written once per test program into the test's temporary folder.
const server_test_models & server_test_model_files();

// A client of the server on 127.0.0.1: 5 s to connect, read_timeout_s to read.
httplib::Client server_test_client(int port, int read_timeout_s = 120);

// A port that was free a moment ago.
int server_test_free_port();

class server_process {
  public:
    // Starts vomba-server with the arguments; stdout and stderr go to one log file.
    explicit server_process(const std::vector<std::string> & args);
    ~server_process();

    server_process(const server_process &)             = delete;
    server_process & operator=(const server_process &) = delete;

    // Waits until the log says "listening on" (true, port filled) or the process ends (false).
    bool wait_listening(int timeout_s = 60);
    // Waits for the exit code; -1 after the time-out (the process is then killed).
    int  wait_exit(int timeout_s = 30);
    void signal(int sig) const;

    std::string log() const;
    // Waits until the log holds text (true) or the time-out passes (false). The server writes its log
    // from a thread of its own, so a line may reach the file after the reply it belongs to.
    bool wait_log(const std::string & text, int timeout_s = 30) const;
    int         port = -1;
    pid_t       pid  = -1;

  private:
    std::string log_path;
    int         exit_code = -2;
};
