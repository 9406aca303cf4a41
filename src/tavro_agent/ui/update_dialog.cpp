#include "tavro_agent/ui/update_dialog.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "tavro_agent/base/logging.h"
#include "tavro_agent/version.h"

namespace tavro_agent::ui {

UpdateDialog::UpdateDialog(const QString& current, const QString& remote,
                           const std::optional<QString>& notes, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("RadadUV - Actualizacion disponible"));
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  setModal(true);
  resize(420, 220);

  auto* column = new QVBoxLayout(this);
  // The versions come from the manifest: escaped, so they show as written.
  title_ = new QLabel(QStringLiteral("<b>Nueva version disponible: %1</b> (actual %2)")
                          .arg(remote.toHtmlEscaped(), current.toHtmlEscaped()),
                      this);
  title_->setTextFormat(Qt::RichText);
  column->addWidget(title_);

  if (notes && !notes->isEmpty()) {
    notes_ = new QLabel(*notes, this);
    notes_->setTextFormat(Qt::PlainText);
    notes_->setWordWrap(true);
    column->addWidget(notes_);
  }

  info_ =
      new QLabel(QStringLiteral("Se descargara, verificara y reinstalara automaticamente."), this);
  info_->setWordWrap(true);
  column->addWidget(info_);

  bar_ = new QProgressBar(this);
  bar_->setRange(0, 100);
  bar_->setValue(0);
  bar_->setFormat(QStringLiteral("preparando %p%"));
  column->addWidget(bar_);

  // Reasons can be long (the Linux message, an error's text) and carry any characters.
  status_ = new QLabel(this);
  status_->setTextFormat(Qt::PlainText);
  status_->setWordWrap(true);
  status_->setStyleSheet(QStringLiteral("color:#555;"));
  column->addWidget(status_);
  // The rows keep their own heights at the top; the window's spare height goes below them.
  column->setAlignment(Qt::AlignTop);
}

void UpdateDialog::set_progress(std::int64_t done, std::int64_t total) {
  if (total <= 0) return;
  if (done < 0) done = 0;
  // The product overflows only past 92 PB; beyond that the percent is whole-divided first.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t pct = done > kMax / 100 ? done / total * 100 : done * 100 / total;
  constexpr std::int64_t kMiB = 1024 * 1024;
  // The bar ignores values out of its range; the text still says what arrived.
  bar_->setValue(static_cast<int>(pct > 100 ? 100 : pct));
  bar_->setFormat(QStringLiteral("%1 / %2 MB (%3%)").arg(done / kMiB).arg(total / kMiB).arg(pct));
}

void UpdateDialog::set_status(const QString& text) { status_->setText(text); }

void ProgressRelay::push(std::uint64_t done, std::uint64_t total) {
  {
    std::lock_guard lock(mutex_);
    done_ = done;
    total_ = total;
  }
  if (!pending_.exchange(true)) post_([this] { deliver(); });
}

void ProgressRelay::deliver() {
  // Cleared before reading, so a pair stored after the read posts a new delivery.
  pending_.store(false);
  std::uint64_t done, total;
  {
    std::lock_guard lock(mutex_);
    done = done_;
    total = total_;
  }
  apply_(done, total);
}

QString failure_status(const std::string& reason, const std::string& version,
                       const std::filesystem::path& log_path) {
  const std::string why = reason.empty() ? "razon desconocida" : reason;
  return QStringLiteral("Actualizacion fallida (%1). Sigo con v%2.\nLog: %3")
      .arg(QString::fromStdString(why), QString::fromStdString(version),
           QString::fromStdString(log_path.string()));
}

bool run_update_step(const UpdateStepDeps& deps) {
  std::optional<updater::UpdateInfo> offer;
  try {
    offer = deps.check(4);
  } catch (const std::exception& e) {
    base::logger("updater")->warn("update check failed: {}", base::describe_exception(e));
  }
  if (!offer) return false;
  return show_update(deps, *offer);
}

bool show_update(const UpdateStepDeps& deps, const updater::UpdateInfo& offer) {
  const std::string running = deps.running_version.empty() ? kVersion : deps.running_version;
  std::optional<QString> notes;
  if (offer.notes) notes = QString::fromStdString(*offer.notes);

  // Declared before the dialog: the dialog goes first, and with it any delivery still queued.
  UpdateDialog* shown = nullptr;
  ProgressRelay relay(
      [&shown](std::function<void()> fn) {
        QMetaObject::invokeMethod(shown, std::move(fn), Qt::QueuedConnection);
      },
      [&shown, &deps](std::uint64_t done, std::uint64_t total) {
        shown->set_progress(static_cast<std::int64_t>(done), static_cast<std::int64_t>(total));
        if (deps.on_progress_shown) deps.on_progress_shown(*shown);
      });

  UpdateDialog dialog(QString::fromStdString(running), QString::fromStdString(offer.version),
                      notes);
  shown = &dialog;
  dialog.set_status(QStringLiteral("Descargando..."));
  dialog.show();
  QCoreApplication::processEvents();

  updater::ApplyResult result;
  QEventLoop waiting;
  std::thread worker([&] {
    try {
      result = deps.apply(
          offer, [&relay](std::uint64_t done, std::uint64_t total) { relay.push(done, total); });
    } catch (const std::exception& e) {
      base::logger("updater")->error("apply_update raised: {}", base::describe_exception(e));
      result = {false, std::string("excepcion: ") + e.what()};
    } catch (...) {
      base::logger("updater")->error("apply_update raised: {}", base::describe_current_exception());
      result = {false, "excepcion: error desconocido"};
    }
    // Queued after every progress delivery the worker posted, so the last one shows first.
    QMetaObject::invokeMethod(&waiting, &QEventLoop::quit, Qt::QueuedConnection);
  });
  waiting.exec();
  worker.join();

  const QString status =
      result.ok ? QStringLiteral("Instalando y reiniciando...")
                : failure_status(result.reason, running,
                                 deps.log_path ? deps.log_path() : std::filesystem::path());
  dialog.set_status(status);
  // What the user was told, for whoever reads the log afterwards (one line).
  base::logger("updater")->info("update prompt: {}",
                                QString(status).replace('\n', ' ').toStdString());
  QCoreApplication::processEvents();
  auto* closing = new QTimer(&dialog);
  closing->setObjectName(QStringLiteral("close_timer"));
  closing->setSingleShot(true);
  closing->setInterval(result.ok ? deps.success_close : deps.failure_close);
  QObject::connect(closing, &QTimer::timeout, &dialog, &QDialog::accept);
  closing->start();
  if (deps.on_outcome) deps.on_outcome(dialog);
  dialog.exec();
  return result.ok;
}

}  // namespace tavro_agent::ui
