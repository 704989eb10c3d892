// Demo venue application. Uses window.android the way a venue's pages do;
// without it (a plain browser) it says so and keeps working with a stand-in
// that only logs, so the page can be tried anywhere.
(function () {
  'use strict';
  var TYPES = { ZKSY: '咨客收银', CPGL: '出品管理', DTDD: '大厅落单', HTGL: '后台管理查询', MRXY: '化妆美发' };
  var params = new URLSearchParams(location.search);
  var type = document.body.getAttribute('data-type') || params.get('type') || 'ZKSY';
  var hasNative = typeof window.android === 'object' && window.android !== null;

  function log(line) {
    var el = document.getElementById('log');
    var now = new Date().toTimeString().slice(0, 8);
    el.textContent += now + '  ' + line + '\n';
    el.scrollTop = el.scrollHeight;
  }

  // Stand-in for the native object in a plain browser: getters answer
  // empty, every call is logged.
  var android = hasNative ? window.android : new Proxy({}, {
    get: function (_, name) {
      return function () {
        var args = Array.prototype.slice.call(arguments);
        log('(no window.android) ' + String(name) + '(' + args.map(function (a) { return JSON.stringify(a); }).join(', ') + ')');
        return '';
      };
    }
  });

  // Every callback from the native side lands here and is shown on screen.
  window.androidCallJs = function (name, payload) {
    log('androidCallJs ' + name + ' ' + (typeof payload === 'string' ? payload : JSON.stringify(payload)));
  };

  function call(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    try {
      var r = android[name].apply(android, args);
      if (hasNative) log('android.' + name + '(' + args.map(function (a) { return JSON.stringify(a); }).join(', ') + ') -> ' + JSON.stringify(r));
      return r;
    } catch (e) {
      log('android.' + name + ' failed: ' + e);
      return '';
    }
  }

  function showVenue() {
    var name = call('getCSName');
    var logo = call('getUIS_LogoURL');
    var color = call('getRootColor');
    document.getElementById('venue').textContent = name || '(场所名称未设置)';
    document.getElementById('csid').textContent = call('getCSID') || '-';
    document.getElementById('mac').textContent = call('getMac') || '-';
    document.getElementById('ver').textContent = call('getVer') || '-';
    document.getElementById('master').textContent = call('getIsMaster') || '-';
    if (logo) document.getElementById('logo').src = logo;
    if (color) document.documentElement.style.setProperty('--root', color);
    var rows = document.getElementById('printers');
    rows.innerHTML = '';
    var printers = [];
    try { printers = JSON.parse(call('getPrintSet') || '[]'); } catch (e) { log('getPrintSet is not JSON'); }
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
  }

  function sampleContent() {
    var now = new Date().toLocaleString('zh-CN', { hour12: false });
    return [
      { flag: 'align', value: '1' }, { flag: 'textSize', value: '3' },
      { flag: 'text', value: (call('getCSName') || '演示场所') + ' 测试单' },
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

  // The settlement is placed on the replacement cloud first, so that the
  // terminal's fetch finds the bill.
  function printSettle() {
    fetch('/admin/order', { method: 'POST', body: JSON.stringify({ billType: '11', push: false }) })
      .then(function (r) { return r.json(); })
      .then(function (j) {
        if (j.err !== '0') { log('order failed: ' + j.msg); return; }
        var id = JSON.stringify(j.data.jobId);
        log('settlement placed on the cloud: ' + id);
        call('printSettle', id);
      })
      .catch(function (e) { log('cannot reach the cloud admin: ' + e); });
  }

  document.addEventListener('DOMContentLoaded', function () {
    document.getElementById('type').textContent = (TYPES[type] || type) + ' (' + type + ')';
    if (!hasNative) {
      var n = document.getElementById('notice');
      n.style.display = 'block';
      n.textContent = '当前在普通浏览器中运行：没有 window.android，按钮只记录调用。 ' +
        'Running in a plain browser: window.android is absent, buttons only log their calls.';
    }
    showVenue();
    document.getElementById('btnPrint').onclick = function () { call('print', JSON.stringify(sampleContent())); };
    document.getElementById('btnSettle').onclick = printSettle;
    document.getElementById('btnSpeak').onclick = function () { call('playSound', document.getElementById('speech').value); };
    document.getElementById('btnTopic').onclick = function () {
      call('skinMqtt', document.getElementById('topic').value);
    };
    document.getElementById('btnNoPrint').onclick = function () { call('getNoPrintList', '40'); };
    document.getElementById('btnRefresh').onclick = showVenue;
    document.getElementById('btnExit').onclick = function () { call('exitApp'); };
    document.getElementById('topic').value = '/login/' + (call('getCSID') || 'CS0001') + '/demo';
    log('page loaded, type ' + type + (hasNative ? ', window.android present' : ', no window.android'));
  });
})();
