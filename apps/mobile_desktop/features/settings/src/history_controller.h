#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QSet>
#include <QVariantList>

#include "core/history/transfer_history.h"

namespace crvn::ui {

// The history screen: the "Received" and "Sent" lists, the live transfer
// tile, unfolded rows, resending a failed batch and clearing.
class HistoryController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* context MEMBER context_ NOTIFY changed)
    Q_PROPERTY(int segment READ segment WRITE setSegment NOTIFY changed)
    Q_PROPERTY(bool hasEntries READ hasEntries NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QVariantMap liveTile READ liveTile NOTIFY changed)
  public:
    explicit HistoryController(QObject* parent = nullptr);

    int segment() const { return segment_; }
    void setSegment(int s);
    bool hasEntries() const;
    QVariantList rows() const;
    QVariantMap liveTile() const;

    // A row's identity, from the entry's own fields, so an unfolded row stays
    // with its entry when new entries arrive at the top.
    static QString entryKey(const TransferHistoryEntry& e);
    static QString glyphForName(const QString& name);
    static QString baseName(const QString& path);
    static bool canResend(const TransferHistoryEntry& e);

    Q_INVOKABLE void start();
    Q_INVOKABLE void toggleExpand(const QString& key);
    // The route argument for "/history-batch".
    Q_INVOKABLE QVariantMap batchArgument(const QString& key) const;
    // The trusted devices a resend without a known target may go to.
    Q_INVOKABLE QVariantList resendTargets() const;
    // Sends the entry's files under their recorded names; without a target
    // (none recorded, none given) asks for one through resendNeedsTarget.
    Q_INVOKABLE void resend(const QString& key, const QString& peerId);
    Q_INVOKABLE void clear();

  Q_SIGNALS:
    void changed();
    void resendNeedsTarget(const QString& key);
    void resent();
    void toast(const QString& message, const QString& haptic);

  private:
    const TransferHistoryEntry* find(const QString& key) const;
    QList<TransferHistoryEntry> entries() const;

    QObject* context_ = nullptr;
    int segment_ = 0;
    QSet<QString> expanded_;
};

}  // namespace crvn::ui
