// ui_probe: a small Qt Widgets window for the accessibility tests, which reports on standard
// output what was done to it.
//
//   ui_probe [--title TEXT] [--geometry WxH+X+Y] [--buttons N]
//
// The main window (title "Prueba" unless --title; a frame with an unnamed central panel) holds: the buttons "Aceptar", "Cancelar" and the
// disabled "Deshabilitado", the check box "Recordar", the label "Nombre:", the line edit
// "Texto", the click pad "Pad" (a plain widget) and "Cero", a named button of zero size. With
// --buttons N it holds N buttons "Boton 1" ... "Boton N" instead, in rows of 15.
//
// Lines on standard output, flushed at once:
//   widget <object name> <x> <y> <w> <h>   every named widget's screen rectangle, before ready
//   ready <x> <y> <w> <h>                  the window's screen rectangle, once it is exposed
//   clicked <button text>
//   text <line edit text>                  on every change (the text may be empty)
//   pad <x_root> <y_root> <x> <y>          a press on the pad, in screen and pad coordinates
//   focus <object name>                    the widget that took the keyboard focus ("" none)
//   active <0|1>                           the window became active or inactive
//   dialog_ready <x> <y> <w> <h>           the dialog opened with "dialog" is exposed
// Commands on standard input, one a line: "dialog" opens the dialog "Dialogo" (one button
// "Cerrar"), "close" closes and destroys the main window (the program goes on), "quit".
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

void say(const QString& line) {
  std::fputs(line.toUtf8().constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

QString rect_text(const QWidget* w) {
  QPoint p = w->mapToGlobal(QPoint(0, 0));
  return QString("%1 %2 %3 %4").arg(p.x()).arg(p.y()).arg(w->width()).arg(w->height());
}

class Pad : public QWidget {
 public:
  Pad() {
    setObjectName("pad");
    setAccessibleName("Pad");
    setMinimumSize(200, 120);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0xdd, 0xee, 0xff));
    setPalette(pal);
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    QPoint g = e->globalPosition().toPoint();
    QPoint l = e->position().toPoint();
    say(QString("pad %1 %2 %3 %4").arg(g.x()).arg(g.y()).arg(l.x()).arg(l.y()));
  }
};

// Says when the window it watches becomes active or inactive.
class ActivationWatch : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::WindowActivate) say("active 1");
    if (e->type() == QEvent::WindowDeactivate) say("active 0");
    return QObject::eventFilter(o, e);
  }
};

QPushButton* button(const QString& text, const QString& object_name) {
  auto* b = new QPushButton(text);
  b->setObjectName(object_name);
  QObject::connect(b, &QPushButton::clicked, [text] { say("clicked " + text); });
  return b;
}

void build_standard(QWidget* window) {
  auto* grid = new QGridLayout(window);
  grid->addWidget(button("Aceptar", "aceptar"), 0, 0);
  grid->addWidget(button("Cancelar", "cancelar"), 0, 1);
  QPushButton* disabled = button("Deshabilitado", "deshabilitado");
  disabled->setEnabled(false);
  grid->addWidget(disabled, 0, 2);
  auto* check = new QCheckBox("Recordar");
  check->setObjectName("recordar");
  grid->addWidget(check, 1, 0);
  auto* label = new QLabel("Nombre:");
  label->setObjectName("nombre");
  grid->addWidget(label, 2, 0);
  auto* edit = new QLineEdit;
  edit->setObjectName("texto");
  edit->setAccessibleName("Texto");
  QObject::connect(edit, &QLineEdit::textChanged, [](const QString& t) { say("text " + t); });
  grid->addWidget(edit, 2, 1, 1, 2);
  grid->addWidget(new Pad, 3, 0, 1, 3);
  QPushButton* zero = button("Cero", "cero");
  zero->setFixedSize(0, 0);
  grid->addWidget(zero, 4, 0);
}

void build_buttons(QWidget* window, int count) {
  auto* grid = new QGridLayout(window);
  grid->setSpacing(2);
  for (int i = 1; i <= count; ++i) {
    grid->addWidget(button(QString("Boton %1").arg(i), QString("boton%1").arg(i)), (i - 1) / 15,
                    (i - 1) % 15);
  }
}

// Runs `done` once the widget's window is exposed (mapped and drawable).
void when_exposed(QWidget* w, std::function<void()> done) {
  auto* timer = new QTimer(w);
  QObject::connect(timer, &QTimer::timeout, [w, timer, done] {
    if (w->windowHandle() && w->windowHandle()->isExposed()) {
      timer->stop();
      timer->deleteLater();
      done();
    }
  });
  timer->start(10);
}

}  // namespace

int main(int argc, char** argv) {
  // Read (and keep from Qt, which takes -title and -geometry as its own) our options first.
  QString title = "Prueba";
  QString geometry;
  int buttons = 0;
  int qt_argc = 1;
  for (int i = 1; i < argc; ++i) {
    if (i + 1 < argc && std::strcmp(argv[i], "--title") == 0) {
      title = QString::fromUtf8(argv[++i]);
    } else if (i + 1 < argc && std::strcmp(argv[i], "--geometry") == 0) {
      geometry = argv[++i];
    } else if (i + 1 < argc && std::strcmp(argv[i], "--buttons") == 0) {
      buttons = std::atoi(argv[++i]);
    } else {
      argv[qt_argc++] = argv[i];
    }
  }
  argv[qt_argc] = nullptr;
  QApplication app(qt_argc, argv);
  app.setQuitOnLastWindowClosed(false);

  QPointer<QMainWindow> window = new QMainWindow;
  window->setObjectName("prueba");
  window->setWindowTitle(title);
  window->installEventFilter(new ActivationWatch(window));
  auto* central = new QWidget;
  central->setObjectName("central");
  window->setCentralWidget(central);
  if (buttons > 0) {
    build_buttons(central, buttons);
  } else {
    build_standard(central);
  }
  int w = 0, h = 0, x = 0, y = 0;
  if (!geometry.isEmpty() &&
      std::sscanf(geometry.toUtf8().constData(), "%dx%d+%d+%d", &w, &h, &x, &y) == 4) {
    window->setGeometry(x, y, w, h);
  } else {
    window->move(40, 40);
  }

  QObject::connect(&app, &QApplication::focusChanged, [](QWidget*, QWidget* now) {
    say("focus " + (now ? now->objectName() : QString()));
  });

  QPointer<QDialog> dialog;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[256];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      input.setEnabled(false);
      return;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string command = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (command == "quit") {
        app.quit();
      } else if (command == "close" && window) {
        window->close();
        delete window;
      } else if (command == "dialog" && !dialog) {
        dialog = new QDialog(window);
        dialog->setObjectName("dialogo");
        dialog->setWindowTitle("Dialogo");
        auto* layout = new QVBoxLayout(dialog);
        QPushButton* close = button("Cerrar", "cerrar");
        QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
        layout->addWidget(close);
        dialog->move(window ? window->geometry().right() + 20 : 600, 40);
        dialog->show();
        QDialog* d = dialog;
        when_exposed(d, [d] { say("dialog_ready " + rect_text(d)); });
      }
    }
  });

  window->show();
  when_exposed(window, [&window] {
    for (QWidget* child : window->findChildren<QWidget*>()) {
      if (!child->objectName().isEmpty()) say("widget " + child->objectName() + " " + rect_text(child));
    }
    say("ready " + rect_text(window));
  });
  return app.exec();
}
