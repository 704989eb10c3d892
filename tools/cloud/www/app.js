// Demo venue application. Uses window.android the way a venue's pages do;
// without it (a plain browser) it says so and keeps working with a stand-in
// that only logs, so the page can be tried anywhere.
//
// Everything the page sees is also posted, one entry at a time and in order,
// to the cloud that served it (POST /admin/pagelog), and the page takes
// commands from there (GET /admin/pagecmd, long polling): that is how the
// end-to-end tests watch and drive a page inside a real terminal.
(function () {
  'use strict';
  var TYPES = { ZKSY: '咨客收银', CPGL: '出品管理', DTDD: '大厅落单', HTGL: '后台管理查询', MRXY: '化妆美发' };
  // Getters and value functions of window.android, read at every load.
  var READERS = ['getMac', 'getVer', 'getPrinters', 'getNetWorkState', 'getIsMaster',
    'getCSID', 'getCSName', 'getRootColor', 'getUIS_LogoURL', 'getCardDevice', 'getPrintSet',
    'getBillSize', 'getShuaKaPrint', 'getDianGeFuWuQiIP', 'getScreenWidth', 'getScreenHeight',
    'getPosJiTuiChuMiMa', 'getDaTingDianDanGuanJiMiMa'];
  // Venue passwords: the page shows and reports only whether they are set.
  var SECRET = { getPosJiTuiChuMiMa: true, getDaTingDianDanGuanJiMiMa: true };

  var params = new URLSearchParams(location.search);
  // The sequencer agent's page names its program; the terminal's pages name
  // the device type they were loaded for. This script runs in the head,
  // before the body exists: the program is an attribute of the html element.
  var program = document.documentElement.getAttribute('data-program') || '';
  var type = program ? '' : params.get('type') || 'ZKSY';
  var hasNative = typeof window.android === 'object' && window.android !== null;
  var mac = '';
  var seq = 0;
  var sending = Promise.resolve();

  // JSON text of any value, undefined included (JSON.stringify drops it).
  function show(v) {
    return v === undefined ? 'undefined' : JSON.stringify(v);
  }

  // The screen shows the latest lines only: a terminal left running all night
  // gets a callback every few seconds, and a log that only grows costs the
  // page's renderer memory without end. Every entry still goes to the cloud.
  var SCREEN_LINES = 300;
  var screenLines = [];
  function screenLog(line) {
    var el = document.getElementById('log');
    if (!el) return;
    var now = new Date().toTimeString().slice(0, 8);
    screenLines.push(now + '  ' + line);
    if (screenLines.length > SCREEN_LINES) screenLines.splice(0, screenLines.length - SCREEN_LINES);
    el.textContent = screenLines.join('\n') + '\n';
    el.scrollTop = el.scrollHeight;
  }

  // One entry: shown on screen and posted after the ones before it.
  function report(event, line, fields) {
    screenLog(line);
    var entry = { seq: ++seq, mac: mac, href: location.href, event: event, line: line };
    if (program) entry.program = program; else entry.type = type;
    for (var k in fields || {}) entry[k] = fields[k];
    var body = JSON.stringify(entry);
    sending = sending.then(function () {
      return fetch('/admin/pagelog', { method: 'POST', body: body }).catch(function () {});
    });
  }

  // Stand-in for the native object in a plain browser: getters answer
  // empty, every call is logged.
  var android = hasNative ? window.android : new Proxy({}, {
    get: function (_, name) {
      return function () {
        var args = Array.prototype.slice.call(arguments);
        screenLog('(no window.android) ' + String(name) + '(' + args.map(show).join(', ') + ')');
        return '';
      };
    }
  });

  // Every callback from the native side lands here and is shown on screen.
  window.androidCallJs = function (name, payload) {
    report('callback', 'androidCallJs ' + name + ' ' + (typeof payload === 'string' ? payload : show(payload)),
      { name: name, payload: payload, payloadType: typeof payload });
  };

  // Calls a function of window.android with the arguments as given (numbers
  // and objects too) and reports what it answered.
  function call(name, args) {
    args = args || [];
    var fields = { fn: name, args: args };
    var r;
    try {
      if (typeof android[name] !== 'function') throw new Error('window.android.' + name + ' is not a function');
      r = android[name].apply(android, args);
      fields.resultType = typeof r;
      if (r !== undefined) fields.result = r;
    } catch (e) {
      fields.error = String(e);
    }
    report('call', 'android.' + name + '(' + args.map(show).join(', ') + ') -> ' +
      (fields.error ? fields.error : show(r)), fields);
    return r === undefined || r === null ? '' : r;
  }

  function read(name) {
    try {
      return hasNative ? android[name]() : '';
    } catch (e) {
      return undefined;
    }
  }

  function setText(id, v) {
    var el = document.getElementById(id);
    if (el) el.textContent = v || '-';
  }

  // Reads every getter and value function, shows them and reports them.
  function showValues(why) {
    var values = {};
    var types = {};
    READERS.forEach(function (name) {
      var v = read(name);
      types[name] = typeof v;
      values[name] = SECRET[name] ? (v ? '(set)' : '') : v;
    });
    mac = values.getMac || mac;
    setText('venue', values.getCSName || '(场所名称未设置)');
    setText('csid', values.getCSID);
    setText('mac', values.getMac);
    setText('ver', values.getVer);
    setText('master', values.getIsMaster);
    setText('net', values.getNetWorkState);
    setText('billSize', values.getBillSize);
    setText('installed', values.getPrinters);
    if (values.getUIS_LogoURL) document.getElementById('logo').src = values.getUIS_LogoURL;
    if (values.getRootColor) document.documentElement.style.setProperty('--root', values.getRootColor);
    var rows = document.getElementById('printers');
    if (!rows) {
      report('values', 'values (' + why + '): CSID=' + show(values.getCSID) + ' CSName=' + show(values.getCSName) +
        ' Mac=' + show(values.getMac), { why: why, values: values, valueTypes: types });
      return;
    }
    rows.innerHTML = '';
    var printers = [];
    try { printers = JSON.parse(values.getPrintSet || '[]'); } catch (e) { screenLog('getPrintSet is not JSON'); }
    if (!Array.isArray(printers)) printers = [];
    printers.forEach(function (p) {
      var tr = document.createElement('tr');
      ['ID', 'Name', 'IP', 'Mode', 'Number'].forEach(function (k) {
        var td = document.createElement('td');
        td.textContent = p[k] === undefined ? '' : p[k];
        tr.appendChild(td);
      });
      rows.appendChild(tr);
    });
    if (!printers.length) rows.innerHTML = '<tr><td colspan="5">(无打印机)</td></tr>';
    report('values', 'values (' + why + '): CSID=' + show(values.getCSID) + ' CSName=' + show(values.getCSName) +
      ' Mac=' + show(values.getMac) + ' IsMaster=' + show(values.getIsMaster),
      { why: why, values: values, valueTypes: types });
  }

  function sampleContent() {
    var now = new Date().toLocaleString('zh-CN', { hour12: false });
    return [
      { flag: 'align', value: '1' }, { flag: 'textSize', value: '3' },
      { flag: 'text', value: (read('getCSName') || '演示场所') + ' 测试单' },
      { flag: 'line', value: '2' }, { flag: 'align', value: '0' }, { flag: 'textSize', value: '0' },
      { flag: 'lineGap', value: '70' },
      { flag: 'text', value: '房台:V08豪华包' }, { flag: 'location', value: '300' }, { flag: 'text', value: '人数:6' },
      { flag: 'textNewLine', value: '------------------------------------------' },
      { flag: 'textNewLine', value: '青岛纯生啤酒' }, { flag: 'location', value: '340' }, { flag: 'text', value: '6瓶' },
      { flag: 'location', value: '430' }, { flag: 'text', value: '108' },
      { flag: 'textNewLine', value: '打印时间:' + now },
      { flag: 'line', value: '1' }, { flag: 'align', value: '1' },
      { flag: 'qrCode', value: location.origin + '/?type=' + type, size: '240' },
      { flag: 'line', value: '6' }, { flag: 'cut', value: '' }
    ];
  }

  function admin(path, body) {
    return fetch('/admin/' + path, { method: 'POST', body: JSON.stringify(body) })
      .then(function (r) { return r.json(); });
  }

  // The settlement is placed on the replacement cloud first, so that the
  // terminal's fetch finds the bill.
  function printSettle() {
    admin('order', { billType: '11', push: false })
      .then(function (j) {
        if (j.err !== '0') { report('note', 'order failed: ' + j.msg); return; }
        var id = JSON.stringify(j.data.jobId);
        report('note', 'settlement placed on the cloud: ' + id);
        call('printSettle', [id]);
      })
      .catch(function (e) { report('note', 'cannot reach the cloud admin: ' + e); });
  }

  // An order for the kitchen, as a waiter's phone would place it: the cloud
  // pushes it and the terminal that serves the kitchen printer prints it.
  function kitchenOrder() {
    admin('order', { billType: '01', PFS_ID: 'PFS002' })
      .then(function (j) {
        report('note', j.err === '0' ? 'kitchen order placed: ' + JSON.stringify(j.data.jobId) : 'order failed: ' + j.msg);
      })
      .catch(function (e) { report('note', 'cannot reach the cloud admin: ' + e); });
  }

  function runCommand(c) {
    if (c.action === 'call') call(c.fn, c.args);
    else if (c.action === 'values') showValues('command');
    else if (c.action === 'reload') location.reload();
    else if (c.action === 'navigate') location.href = c.url;
  }

  // Commands for this page, collected by long polling. The first request
  // only learns where the queue stands: a page runs what was sent after it
  // said "ready", never what was meant for an earlier load.
  function pollCommands(after) {
    var url = '/admin/pagecmd?mac=' + encodeURIComponent(mac);
    if (after !== undefined) url += '&after=' + after + '&wait=20000';
    fetch(url)
      .then(function (r) { return r.json(); })
      .then(function (j) {
        if (after === undefined) {
          report('ready', 'ready for commands', { after: j.last });
          pollCommands(j.last);
          return;
        }
        var next = after;
        (j.data || []).forEach(function (c) {
          next = Math.max(next, c.id);
          runCommand(c);
        });
        pollCommands(next);
      })
      .catch(function () { setTimeout(function () { pollCommands(after); }, 1000); });
  }

  function bind(id, fn) {
    var el = document.getElementById(id);
    if (el) el.onclick = fn;
  }

  document.addEventListener('DOMContentLoaded', function () {
    mac = read('getMac') || '';
    setText('type', program ? '时序器代理 (' + program + ')' : (TYPES[type] || type) + ' (' + type + ')');
    if (!hasNative) {
      var n = document.getElementById('notice');
      n.style.display = 'block';
      n.textContent = '当前在普通浏览器中运行：没有 window.android，按钮只记录调用。 ' +
        'Running in a plain browser: window.android is absent, buttons only log their calls.';
    }
    // The label as the screen shows it, read back from the page, so that a
    // test sees what a person would.
    var label = document.getElementById('type');
    report('load', 'page loaded, ' + (program ? program : 'type ' + type) +
      (hasNative ? ', window.android present' : ', no window.android'),
      { native: hasNative, functions: hasNative ? Object.keys(window.android) : [],
        label: label ? label.textContent : '' });
    showValues('load');
    // Values the terminal pushes after its login may come after the load.
    setTimeout(function () { showValues('later'); }, 3000);
    bind('btnPrint', function () { call('print', [JSON.stringify(sampleContent())]); });
    bind('btnSettle', printSettle);
    bind('btnKitchen', kitchenOrder);
    bind('btnSpeak', function () { call('playSound', [document.getElementById('speech').value]); });
    bind('btnTopic', function () { call('skinMqtt', [document.getElementById('topic').value]); });
    bind('btnNoPrint', function () { call('getNoPrintList', ['40']); });
    bind('btnRefresh', function () { showValues('refresh'); });
    bind('btnTool', function () { call('toolWindow'); });
    bind('btnExit', function () { call('exitApp'); });
    // The sequencer page: a command for the sequencer at the address typed
    // ("0" off, "1" on, "2" state), and the list of the venue's sequencers.
    function sequencerCommand(cmd) {
      var ip = document.getElementById('sxqIp').value;
      call('controlShiXuQi', [JSON.stringify({ cmd: cmd, ip: [ip] })]);
    }
    bind('btnSxqOn', function () { sequencerCommand('1'); });
    bind('btnSxqOff', function () { sequencerCommand('0'); });
    bind('btnSxqState', function () { sequencerCommand('2'); });
    bind('btnSxqList', function () { call('setShiXuQiList', [document.getElementById('sxqList').value]); });
    bind('btnSxqType', function () { call('getSXQType'); });
    var topic = document.getElementById('topic');
    if (topic) topic.value = '/login/' + (read('getCSID') || 'CS0001') + '/demo';
    pollCommands();
  });
})();
