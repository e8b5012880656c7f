#pragma once
// A change-event hub for tests: keeps every published batch with its table and kind. `listeners` stands for
// the subscriptions: with none (or disabled) `wants_changes` is false, and the hub keeps what it is still
// handed, so a test can tell a writer that asked from one that did not.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "storage/pubsub/change_sink.h"
#include "types/record_batch.h"

namespace korvel::test {

class RecordingChangeSink : public storage::pubsub::ChangeSink {
  public:
    using ChangeKind = storage::pubsub::ChangeKind;
    struct Event {
        std::string db;
        std::string table;
        std::shared_ptr<const types::RecordBatch> batch;
        ChangeKind kind = ChangeKind::Inserted;
    };

    explicit RecordingChangeSink(std::size_t listeners = 1, bool enabled = true)
        : listeners_(listeners), enabled_(enabled) {}

    bool wants_changes(std::string_view, std::string_view) const override { return enabled_ && listeners_ > 0; }
    void publish_inserted_rows(std::string_view db, std::string_view table,
                               std::shared_ptr<const types::RecordBatch> batch) override {
        record(db, table, std::move(batch), ChangeKind::Inserted);
    }
    void publish_row_changes(ChangeKind kind, std::string_view db, std::string_view table,
                             types::RecordBatch batch) override {
        if (batch.num_rows() == 0) return;
        record(db, table, std::make_shared<const types::RecordBatch>(std::move(batch)), kind);
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }

  private:
    void record(std::string_view db, std::string_view table, std::shared_ptr<const types::RecordBatch> batch,
                ChangeKind kind) {
        std::lock_guard lock(mu_);
        events_.push_back({std::string(db), std::string(table), std::move(batch), kind});
    }

    std::size_t listeners_;
    bool enabled_;
    mutable std::mutex mu_;
    std::vector<Event> events_;
};

}  // namespace korvel::test
