#pragma once
// `ResultSink`: where `Engine::run` hands a statement's answer while it runs. The engine says which road
// the statement takes before it takes it; on the streamed road each batch of the root operator is handed
// over as it comes, and the engine returns no result. Called on the request's thread.

#include "types/record_batch.h"

namespace korvel::sql::execution::engine {

class ResultSink {
  public:
    enum class Road { Streamed, Whole };

    // Whether the caller takes batches one at a time: the client accepted result chunks and has a channel.
    virtual bool streams() const = 0;
    // The road the statement takes from here on; the streamed road may still end in the whole one.
    virtual void road(Road road) = 0;
    // One batch of a streamed answer, in order; a throw ends the statement with that error, what was handed
    // over before stays handed over.
    virtual void batch(types::RecordBatch batch) = 0;

  protected:
    ResultSink() = default;
    ResultSink(const ResultSink&) = default;
    ResultSink& operator=(const ResultSink&) = default;
    ~ResultSink() = default;
};

}  // namespace korvel::sql::execution::engine
