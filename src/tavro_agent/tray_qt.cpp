#include "tavro_agent/tray_qt.h"

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QMenu>
#include <QMetaObject>
#include <QObject>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

#include <exception>
#include <mutex>
#include <utility>

#include "tavro_agent/base/logging.h"
#include "tavro_agent/tray.h"

namespace tavro_agent {
namespace {

auto log() { return base::logger("tray"); }

const QColor kWhite(255, 255, 255);

struct Look {
  QColor badge;
  const char* tooltip;
};
const Look kNormal{QColor(37, 99, 235), "RadadUV Agent"};
const Look kRemote{QColor(202, 138, 4), "RadadUV — conexión remota activa"};
const QColor kDot(220, 38, 38);

// The boxes are inclusive of both corners, so (4,4)-(60,60) covers 57 pixels a side.
QRectF box(int x0, int y0, int x1, int y1) { return QRectF(x0, y0, x1 - x0 + 1, y1 - y0 + 1); }

/// Runs an action of the menu; nothing it throws reaches Qt.
void run_action(const std::function<void()>& f) {
  if (!f) return;
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

QImage draw_tray_image(bool remote) {
  QImage img(64, 64, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(remote ? kRemote.badge : kNormal.badge);
  p.drawRoundedRect(box(4, 4, 60, 60), 14, 14);

  p.setPen(kWhite);
  p.drawText(QRectF(20, 18, 40, 40), Qt::AlignLeft | Qt::AlignTop, QStringLiteral("T"));
  // The strokes keep the letter readable whatever the default font is, or when there is none.
  QPen stroke(kWhite, 4, Qt::SolidLine, Qt::FlatCap);
  p.setPen(stroke);
  p.drawLine(QPointF(18, 24), QPointF(46, 24));  // the bar, rows 22 to 25
  p.drawLine(QPointF(32, 22), QPointF(32, 44));  // the stem, columns 30 to 33

  if (remote) {
    p.setPen(Qt::NoPen);
    p.setBrush(kDot);
    p.drawEllipse(box(44, 4, 60, 20));
  }
  p.end();
  return img;
}

struct TrayManager::Impl {
  TrayActions actions;
  QImage normal_image = draw_tray_image(false);
  QImage remote_image = draw_tray_image(true);

  std::mutex mu;  // the stored states below
  bool remote = false;
  bool unattended = false;

  // GUI thread only. Queued calls posted to `gui` are dropped once it is gone.
  std::unique_ptr<QObject> gui = std::make_unique<QObject>();
  QPointer<QSystemTrayIcon> icon;
  QPointer<QMenu> menu;
  QPointer<QAction> toggle;
  bool shown_remote = false;

  ~Impl() {
    delete icon.data();
    delete menu.data();
  }

  bool stored_unattended() {
    std::lock_guard<std::mutex> lock(mu);
    return unattended;
  }

  void show_state(bool active) {
    const Look& look = active ? kRemote : kNormal;
    icon->setIcon(QIcon(QPixmap::fromImage(active ? remote_image : normal_image)));
    icon->setToolTip(QString::fromUtf8(look.tooltip));
    shown_remote = active;
  }

  void apply_remote(bool active) {
    if (!icon) return;
    try {
      const bool starts = active && !shown_remote;
      show_state(active);
      if (starts && QSystemTrayIcon::supportsMessages()) {
        icon->showMessage(QStringLiteral("RadadUV"),
                          QString::fromUtf8("Un operador se ha conectado a este equipo."),
                          QSystemTrayIcon::Information);
      }
    } catch (const std::exception& e) {
      log()->warn("tray set_remote fallo: {}", e.what());
    }
  }

  void apply_unattended() {
    if (toggle) toggle->setChecked(stored_unattended());
  }

  void build(const std::shared_ptr<Impl>& self) {
    std::weak_ptr<Impl> weak = self;
    menu = new QMenu();
    QAction* show = menu->addAction(QString::fromUtf8("Mostrar RadadUV"));
    menu->setDefaultAction(show);
    toggle = menu->addAction(QString::fromUtf8("Acceso desatendido (servicio)"));
    toggle->setCheckable(true);
    toggle->setChecked(stored_unattended());
    QAction* quit = menu->addAction(QString::fromUtf8("Salir"));

    icon = new QSystemTrayIcon(QCoreApplication::instance());
    icon->setObjectName(QString::fromLatin1(kTrayIconName));
    icon->setContextMenu(menu);
    bool active;
    {
      std::lock_guard<std::mutex> lock(mu);
      active = remote;
    }
    show_state(active);

    QObject::connect(show, &QAction::triggered, gui.get(), [weak] {
      if (auto s = weak.lock()) run_action(s->actions.on_show);
    });
    QObject::connect(icon, &QSystemTrayIcon::activated, gui.get(),
                     [weak](QSystemTrayIcon::ActivationReason why) {
                       auto s = weak.lock();
                       if (s && why == QSystemTrayIcon::Trigger) run_action(s->actions.on_show);
                     });
    QObject::connect(toggle, &QAction::triggered, gui.get(), [weak] {
      auto s = weak.lock();
      if (!s) return;
      // Qt has flipped the mark already; only the toggle's report moves it.
      const bool stored = s->stored_unattended();
      if (s->toggle) s->toggle->setChecked(stored);
      if (auto& f = s->actions.on_toggle_unattended) run_action([&] { f(!stored); });
    });
    QObject::connect(quit, &QAction::triggered, gui.get(), [weak] {
      auto s = weak.lock();
      if (!s) return;
      if (s->icon) {
        s->icon->hide();
        s->icon->deleteLater();
      }
      if (s->menu) s->menu->deleteLater();
      // A turn of the loop sends the removal to the tray before the window goes.
      QTimer::singleShot(0, s->gui.get(), [weak] {
        if (auto t = weak.lock()) run_action(t->actions.on_quit);
      });
    });
    icon->show();
  }
};

TrayManager::TrayManager(TrayActions actions) : impl_(std::make_shared<Impl>()) {
  impl_->unattended = actions.unattended_initial;
  impl_->actions = std::move(actions);
}

TrayManager::~TrayManager() = default;

void TrayManager::start() {
  if (impl_->icon) return;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    log()->warn("QSystemTrayIcon no disponible; sin icono de bandeja");
    return;
  }
  try {
    impl_->build(impl_);
  } catch (const std::exception& e) {
    log()->warn("no se pudo iniciar la bandeja: {}", e.what());
  }
}

void TrayManager::set_remote(bool active) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->remote = active;
  }
  // Each change is posted with its own value, so that two sessions in quick succession still
  // give two notifications.
  std::weak_ptr<Impl> weak = impl_;
  QMetaObject::invokeMethod(
      impl_->gui.get(),
      [weak, active] {
        if (auto s = weak.lock()) s->apply_remote(active);
      },
      Qt::QueuedConnection);
}

void TrayManager::set_unattended(bool enabled) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->unattended = enabled;
  }
  std::weak_ptr<Impl> weak = impl_;
  QMetaObject::invokeMethod(
      impl_->gui.get(),
      [weak] {
        if (auto s = weak.lock()) s->apply_unattended();
      },
      Qt::QueuedConnection);
}

}  // namespace tavro_agent
