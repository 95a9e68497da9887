/*
 * Builds and runs the server's main window: a status frame with the start time, the relay's three
 * counters and the roster list, a strip of picture buttons for the operator's commands, and an
 * Exit button. The constructor plugs the relay's display hooks, the tray's mouse hook and the
 * program's CloseWindow hook into this window, and the destructor clears them again so none can
 * reach a destroyed window. Icons are painted in code on a 32-unit grid rather than loaded.
 * Closing the window, Exit and Esc all end in clsServerProgram::ExitProgram.
 */
#include "server/frmMain.h"

#include "common/qt/QtTrayShell.h"
#include "server/clsRelay.h"
#include "server/clsServerProgram.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <exception>
#include <numbers>

namespace kestrova::server {

namespace {

const char* const kCaption = "Kestrova Server";
const char* const kStatusTitle = "Status";
const char* const kStartedOn = "Started on ";
const char* const kStartFormat = "MM-dd-yyyy, HH:mm:ss";
const char* const kConnectedCaption = "Connected clients";
const char* const kAttemptsCaption = "Connection attempts";
const char* const kFailedCaption = "Failed connection attempts";
const char* const kExitText = "Exit";
const char* const kBroadcastPrompt = "Please enter the message to be broadcasted";
const char* const kCredit = "Written by the Kestrova developers";
const char* const kListenHint =
    "Correct \"localport\" in kestrovaserver.cfg (Configure...), then choose Restart.";

// Sizes in pixels (15 twips to a pixel).
constexpr int kListWidth = 150;
constexpr int kListHeight = 140;
constexpr int kButtonSize = 34;
constexpr int kButtonIconSize = 24;
constexpr int kExitWidth = 81;

// ---- pictures ---------------------------------------------------------------

using Painter = void (*)(QPainter&);

// Renders the same painter once per size into one QIcon, so Qt can pick the sharpest pixmap for
// the tray, the title bar or a button; the transparent fill keeps everything outside the drawing
// see-through.
QIcon DrawnIcon(Painter paint, std::initializer_list<int> sizes = {16, 24, 32, 48}) {
    QIcon icon;
    for (int size : sizes) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // Every picture is drawn on a 32 by 32 grid.
        p.scale(size / 32.0, size / 32.0);
        // At size 16 the scale is 0.5, so a shape spanning 32 units fills the 16-pixel pixmap; at
        // 48 the scale is 1.5.
        paint(p);
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// Two speech bubbles: the program's icon.
void PaintProgram(QPainter& p) {
    QPainterPath back;
    back.addRoundedRect(QRectF(11, 3, 19, 14), 4, 4);
    back.moveTo(24, 16);
    back.lineTo(27, 21);
    back.lineTo(19, 16);
    p.setPen(QPen(QColor(20, 90, 40), 1.2));
    p.setBrush(QColor(90, 190, 100));
    // simplified() merges the rounded rectangle and the tail triangle into one outline, so the
    // stroke does not cross where they overlap.
    p.drawPath(back.simplified());

    QPainterPath front;
    front.addRoundedRect(QRectF(2, 10, 21, 15), 4, 4);
    front.moveTo(7, 24);
    front.lineTo(5, 30);
    front.lineTo(13, 24);
    p.setPen(QPen(QColor(20, 50, 120), 1.2));
    p.setBrush(QColor(60, 120, 220));
    p.drawPath(front.simplified());
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // Three white dots across the front bubble, centred at x = 7.5, 12.5 and 17.5.
    for (int i = 0; i < 3; ++i)
        p.drawEllipse(QPointF(7.5 + i * 5, 17.5), 1.6, 1.6);
}

// A sheet with lines and a pencil: edit the configuration.
void PaintConfigure(QPainter& p) {
    p.setPen(QPen(QColor(90, 90, 90), 1.2));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(4, 3, 18, 25));
    p.setPen(QPen(QColor(120, 120, 120), 1.5));
    for (int i = 0; i < 5; ++i)
        p.drawLine(QPointF(7, 8 + i * 4), QPointF(i % 2 ? 15 : 19, 8 + i * 4));
    // save and restore keep the translation and the 45-degree turn to the pencil alone.
    p.save();
    p.translate(22, 19);
    p.rotate(45);
    p.setPen(QPen(QColor(60, 40, 10), 1));
    p.setBrush(QColor(240, 180, 40));
    p.drawRect(QRectF(-2.5, -12, 5, 16));
    p.setBrush(QColor(230, 200, 160));
    QPolygonF tip;
    tip << QPointF(-2.5, 4) << QPointF(2.5, 4) << QPointF(0, 9);
    p.drawPolygon(tip);
    p.setBrush(QColor(230, 120, 140));
    p.drawRect(QRectF(-2.5, -14, 5, 2));
    p.restore();
}

// A circular arrow: restart.
void PaintRestart(QPainter& p) {
    const QColor green(30, 140, 50);
    p.setPen(QPen(green, 3.5, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    const QRectF circle(6, 6, 20, 20);
    // Qt angles are in sixteenths of a degree, counter-clockwise from three o'clock: the arc
    // starts at 100 degrees and sweeps 280, leaving the gap between 20 and 100 degrees open.
    p.drawArc(circle, 100 * 16, 280 * 16);
    // The arrow head at the arc's end (the top, pointing clockwise).
    const double angle = 100.0 * std::numbers::pi / 180.0;
    // The point at 100 degrees on the circle of centre (16, 16) and radius 10, about (14.3, 6.2);
    // the sine is subtracted because screen y grows downwards.
    const QPointF end(16 + 10 * std::cos(angle), 16 - 10 * std::sin(angle));
    p.setPen(Qt::NoPen);
    p.setBrush(green);
    QPolygonF head;
    head << end + QPointF(6, 0) << end + QPointF(-2, -6) << end + QPointF(-2, 6);
    p.drawPolygon(head);
}

// A loudspeaker with sound waves: broadcast.
void PaintBroadcast(QPainter& p) {
    p.setPen(QPen(QColor(110, 60, 10), 1.2));
    p.setBrush(QColor(245, 160, 40));
    QPolygonF horn;
    horn << QPointF(3, 12) << QPointF(9, 12) << QPointF(18, 5) << QPointF(18, 27) << QPointF(9, 20)
         << QPointF(3, 20);
    p.drawPolygon(horn);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(60, 60, 60), 2, Qt::SolidLine, Qt::RoundCap));
    // All three arcs span -50 to +50 degrees, each in a wider box, so the waves grow outward from
    // the horn's mouth.
    p.drawArc(QRectF(14, 10, 8, 12), -50 * 16, 100 * 16);
    p.drawArc(QRectF(13, 6, 14, 20), -50 * 16, 100 * 16);
    p.drawArc(QRectF(12, 2, 19, 28), -50 * 16, 100 * 16);
}

// A written page with a folded corner: the log.
void PaintOpenLog(QPainter& p) {
    QPolygonF page;
    page << QPointF(6, 2) << QPointF(20, 2) << QPointF(27, 9) << QPointF(27, 30) << QPointF(6, 30);
    p.setPen(QPen(QColor(90, 90, 90), 1.2));
    p.setBrush(Qt::white);
    p.drawPolygon(page);
    QPolygonF fold;
    fold << QPointF(20, 2) << QPointF(20, 9) << QPointF(27, 9);
    p.setBrush(QColor(210, 210, 210));
    p.drawPolygon(fold);
    p.setPen(QPen(QColor(50, 90, 170), 1.5));
    for (int i = 0; i < 5; ++i)
        p.drawLine(QPointF(9, 13 + i * 3.5), QPointF(i == 4 ? 17 : 24, 13 + i * 3.5));
}

// An "i" in a blue disc: about.
void PaintAbout(QPainter& p) {
    p.setPen(QPen(QColor(20, 60, 140), 1.2));
    p.setBrush(QColor(50, 110, 210));
    p.drawEllipse(QRectF(3, 3, 26, 26));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(16, 9.5), 2.2, 2.2);
    p.drawRoundedRect(QRectF(14, 13.5, 4, 11), 1, 1);
}

QString FromBytes(const std::string& bytes) {
    // Relay strings are read as UTF-8; passing the size takes every byte, including any NUL,
    // rather than stopping at the first.
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QString Title() {
    return QString::fromLatin1(clsServerProgram::kTitle);
}

} // namespace

frmMain::frmMain(clsServerProgram& program, bool trayAvailable, clsTrayShell* trayShell, QWidget* parent)
    : QWidget(parent), mProgram(program), mRelay(program.Relay()), mTrayAvailable(trayAvailable),
      mOwnShell(trayShell ? nullptr : std::make_unique<QtTrayShell>()),
      SysTray(trayShell ? *trayShell : *mOwnShell) {
    setObjectName("frmMain");
    setWindowTitle(kCaption);
    setWindowIcon(DrawnIcon(PaintProgram));
    // A fixed single border without maximise button; with a tray the window
    // keeps out of the task bar, since its tray icon brings it back.
    Qt::WindowFlags flags = Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                            Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;
    // Without a tray the plain Window flag keeps a task-bar button, which changeEvent depends on,
    // since it then never hides a minimized window.
    setWindowFlags(flags | (mTrayAvailable ? Qt::Tool : Qt::Window));

    BuildControls();

    // Load: the start line, the counters, the list and the tray icon.
    lblStartTime->setText(StartLine(QDateTime::currentDateTime()));
    // Counter changes repaint at once, while roster changes go through ScheduleClientList so that
    // a burst is redrawn once; both hooks are set before the first refresh below.
    mRelay.UpdateCounters = [this] { UpdateCounters(); };
    mRelay.RefreshClientList = [this] { ScheduleClientList(); };
    UpdateCounters();
    RefreshClientList();

    // Any mouse button on the tray icon restores the window; the button number is ignored.
    SysTray.MouseUp = [this](int16_t) { RestoreFromTray(); };
    SysTray.SetIcon(std::make_shared<QtTrayIcon>(windowIcon()));
    SysTray.SetToolTip(clsServerProgram::TitleAndVersion());
    SysTray.SetVisible(true);

    // ExitProgram calls this, close() reaches closeEvent, and closeEvent calls ExitProgram again;
    // the mExiting guard stops that second pass.
    mProgram.CloseWindow = [this] { close(); };
}

frmMain::~frmMain() {
    // The relay, the program and the tray shell can outlive this window; a hook left set would
    // call into a destroyed object.
    mRelay.UpdateCounters = nullptr;
    mRelay.RefreshClientList = nullptr;
    mProgram.CloseWindow = nullptr;
    SysTray.MouseUp = nullptr;
}

void frmMain::BuildControls() {
    frmStatus = new QGroupBox(kStatusTitle, this);
    frmStatus->setObjectName("frmStatus");
    QFont bold = frmStatus->font();
    bold.setBold(true);
    frmStatus->setFont(bold);

    // Everything inside the frame is in the normal weight; only the caption is bold.
    auto* inner = new QWidget(frmStatus);
    QFont normal = font();
    normal.setBold(false);
    inner->setFont(normal);

    lblStartTime = new QLabel(inner);
    lblStartTime->setObjectName("lblStartTime");

    // Makes a caption label and its number label, handing the number back through the reference; a
    // minimum width of seven digits keeps the column from shifting as counts grow.
    auto counter = [inner](const char* caption, const char* name, QLabel*& number) {
        auto* label = new QLabel(caption, inner);
        number = new QLabel("0", inner);
        number->setObjectName(name);
        number->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        number->setMinimumWidth(number->fontMetrics().horizontalAdvance("0000000"));
        return label;
    };
    auto* counters = new QGridLayout;
    counters->setHorizontalSpacing(12);
    // counter() runs first and assigns lblConnectedNum, so the next line places a label that
    // already exists.
    counters->addWidget(counter(kConnectedCaption, "lblConnectedNum", lblConnectedNum), 0, 0);
    counters->addWidget(lblConnectedNum, 0, 1);
    counters->addWidget(counter(kAttemptsCaption, "lblAttemptsNum", lblAttemptsNum), 1, 0);
    counters->addWidget(lblAttemptsNum, 1, 1);
    counters->addWidget(counter(kFailedCaption, "lblFailedNum", lblFailedNum), 2, 0);
    counters->addWidget(lblFailedNum, 2, 1);

    auto* left = new QVBoxLayout;
    left->addWidget(lblStartTime);
    left->addSpacing(10);
    left->addLayout(counters);
    left->addStretch(1);

    lstClients = new QListWidget(inner);
    lstClients->setObjectName("lstClients");
    lstClients->setSortingEnabled(false);
    // A fixed 150 by 140 pixels, so a long roster scrolls instead of growing the fixed-size
    // window.
    lstClients->setFixedSize(kListWidth, kListHeight);

    auto* upper = new QHBoxLayout;
    upper->setContentsMargins(0, 0, 0, 0);
    upper->addLayout(left, 1);
    upper->addSpacing(12);
    upper->addWidget(lstClients, 0, Qt::AlignTop);

    // The strip behind the picture buttons, in the button-shadow colour.
    picContainer = new QFrame(inner);
    picContainer->setObjectName("picContainer");
    picContainer->setAutoFillBackground(true);
    QPalette strip = picContainer->palette();
    strip.setColor(QPalette::Window, strip.color(QPalette::Mid));
    picContainer->setPalette(strip);
    auto* buttons = new QHBoxLayout(picContainer);
    buttons->setContentsMargins(4, 4, 4, 4);
    buttons->setSpacing(4);
    cmdConfigure = PictureButton("cmdConfigure", "Configure...", DrawnIcon(PaintConfigure));
    cmdRestart = PictureButton("cmdRestart", "Restart", DrawnIcon(PaintRestart));
    cmdBroadcast = PictureButton("cmdBroadcast", "Broadcast...", DrawnIcon(PaintBroadcast));
    cmdOpenLog = PictureButton("cmdOpenLog", "Open log...", DrawnIcon(PaintOpenLog));
    cmdAbout = PictureButton("cmdAbout", "About...", DrawnIcon(PaintAbout));
    for (QToolButton* b : {cmdConfigure, cmdRestart, cmdBroadcast, cmdOpenLog, cmdAbout})
        buttons->addWidget(b);
    buttons->addStretch(1);

    auto* innerLayout = new QVBoxLayout(inner);
    innerLayout->setContentsMargins(0, 0, 0, 0);
    innerLayout->setSpacing(10);
    innerLayout->addLayout(upper);
    innerLayout->addWidget(picContainer);

    auto* frameLayout = new QVBoxLayout(frmStatus);
    frameLayout->addWidget(inner);

    cmdExit = new QPushButton(kExitText, this);
    cmdExit->setObjectName("cmdExit");
    cmdExit->setMinimumWidth(kExitWidth);
    cmdExit->setAutoDefault(false);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(cmdExit);

    auto* outer = new QVBoxLayout(this);
    outer->addWidget(frmStatus);
    outer->addLayout(bottom);
    // SetFixedSize pins the window to its layout's size hint, so it cannot be resized.
    outer->setSizeConstraint(QLayout::SetFixedSize);

    connect(cmdExit, &QPushButton::clicked, this, &frmMain::cmdExit_Click);
    connect(cmdConfigure, &QToolButton::clicked, this, &frmMain::cmdConfigure_Click);
    connect(cmdRestart, &QToolButton::clicked, this, &frmMain::cmdRestart_Click);
    connect(cmdBroadcast, &QToolButton::clicked, this, &frmMain::cmdBroadcast_Click);
    connect(cmdOpenLog, &QToolButton::clicked, this, &frmMain::cmdOpenLog_Click);
    connect(cmdAbout, &QToolButton::clicked, this, &frmMain::cmdAbout_Click);
    // Exit is the cancel button: Esc presses it.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, cmdExit, &QPushButton::click);
}

QToolButton* frmMain::PictureButton(const char* name, const QString& toolTip, const QIcon& icon) {
    auto* button = new QToolButton(picContainer);
    button->setObjectName(name);
    button->setToolTip(toolTip);
    button->setIcon(icon);
    button->setIconSize(QSize(kButtonIconSize, kButtonIconSize));
    // A 34-pixel button around a 24-pixel icon leaves 5 pixels on each side.
    button->setFixedSize(kButtonSize, kButtonSize);
    return button;
}

QString frmMain::StartLine(const QDateTime& when) {
    return QString::fromLatin1(kStartedOn) + when.toString(QString::fromLatin1(kStartFormat));
}

void frmMain::ShowStart(bool minimized) {
    // The layout is fixed-size, so adjustSize settles the final frame before it is centred in the
    // primary screen's available area.
    adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    if (!minimized) {
        show();
    } else if (mTrayAvailable) {
        // Shown minimized, the window would hide at once: only the tray icon is left.
        setWindowState(windowState() | Qt::WindowMinimized);
    } else {
        // Without a tray the window must keep its task-bar button, so it is shown minimized rather
        // than left hidden.
        showMinimized();
    }
}

void frmMain::ReportListenFailure() {
    // The text reads, for example, "Cannot listen on port 8080: reason." followed by the hint on
    // correcting the port.
    auto* box = new QMessageBox(QMessageBox::Warning, Title(),
                                FromBytes(mProgram.ListenFailureText()) + ".\n\n" + kListenHint,
                                QMessageBox::Ok, isVisible() ? this : nullptr);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName("msgListenFailure");
    box->open();
}

// ---- display ----------------------------------------------------------------

void frmMain::UpdateCounters() {
    // Read fresh from the relay each time, so one call after any number of changes shows the
    // current values.
    lblConnectedNum->setText(QString::number(mRelay.ConnectedClients()));
    lblAttemptsNum->setText(QString::number(mRelay.ConnectionAttempts()));
    lblFailedNum->setText(QString::number(mRelay.FailedAttempts()));
}

void frmMain::ScheduleClientList() {
    // Many changes in one event (a burst of joins, a restart) redraw the list once.
    if (mListDue) return;
    mListDue = true;
    // A zero-delay timer runs once control is back in the event loop; mListDue is cleared before
    // the redraw, so a change made after it schedules another.
    QTimer::singleShot(0, this, [this] {
        mListDue = false;
        RefreshClientList();
    });
}

void frmMain::RefreshClientList() {
    // Rebuilt whole from ClientListLines in the relay's order (sorting is off), so a client that
    // is not yet validated shows with its leading "-".
    lstClients->clear();
    for (const std::string& line : mRelay.ClientListLines())
        lstClients->addItem(FromBytes(line));
}

// ---- window and tray ----------------------------------------------------------

void frmMain::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Once exiting, state changes caused by closing are ignored, so the window is not shown again.
    if (event->type() != QEvent::WindowStateChange || mProgram.Exiting()) return;
    if (windowState() & Qt::WindowMinimized) {
        // Without a tray a hidden window could never come back: it stays
        // minimized in the task bar instead. Hidden after the state change
        // has been handled, not from inside it.
        if (mTrayAvailable)
            QTimer::singleShot(0, this, [this] {
                // Checked again because the window may have been restored before the timer fired.
                if (isMinimized()) hide();
            });
    } else if (!isVisible()) {
        // Leaving the minimized state while hidden brings the window back on screen.
        show();
    }
}

void frmMain::RestoreFromTray() {
    if (mProgram.Exiting()) return;
    // Clears only the minimized bit, keeping any other state, and asks for the window to be
    // active.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    // show() maps the window before it returns; no waiting loop is needed.
    show();
    raise();
    activateWindow();
}

void frmMain::closeEvent(QCloseEvent* event) {
    // The tray icon is hidden first so it does not linger; accepting lets the window close, then
    // ExitProgram closes the log and calls Quit.
    SysTray.SetVisible(false);
    event->accept();
    mProgram.ExitProgram();
}

// ---- operator commands --------------------------------------------------------

void frmMain::cmdExit_Click() {
    // ExitProgram's CloseWindow hook closes this window, which in turn reaches closeEvent.
    mProgram.ExitProgram();
}

void frmMain::cmdAbout_Click() {
    const QString text =
        Title() + "\nVersion " + QString::fromStdString(clsServerProgram::VersionText()) + "\n\n" + kCredit;
    QMessageBox::information(this, Title(), text);
}

void frmMain::cmdBroadcast_Click() {
    bool ok = false;
    const QString text =
        QInputDialog::getText(this, Title(), kBroadcastPrompt, QLineEdit::Normal, QString(), &ok);
    // Cancel, an empty message, or a request made while exiting sends nothing.
    if (!ok || text.isEmpty() || mProgram.Exiting()) return;
    // Sent as UTF-8 bytes, the same encoding FromBytes reads back.
    const QByteArray bytes = text.toUtf8();
    mRelay.Broadcast(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

void frmMain::cmdConfigure_Click() {
    // Opens the configuration file with the desktop's handler; decodeName turns the path's bytes
    // into a QString in the local file-name encoding. Edits count only after Restart, which reads
    // the configuration again.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFile::decodeName(mProgram.ConfigPath().c_str())));
}

void frmMain::cmdOpenLog_Click() {
    try {
        // Pending log entries are flushed first so the file is up to date when the editor opens
        // it.
        mProgram.AppLog().ForceWrite();
    } catch (const std::exception&) {
        // The editor shows what did reach the file.
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFile::decodeName(mProgram.LogPath().c_str())));
}

void frmMain::cmdRestart_Click() {
    // Restart closes every connection before listening again; only a failure to listen is
    // reported, in a box that does not block.
    if (!mRelay.Restart()) ReportListenFailure();
}

} // namespace kestrova::server
