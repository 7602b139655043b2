// The translation dictionary for English, Japanese and Korean, joined by the build into one file,
// i18n-dict.js, from the files of ui/dict (ui/bundles.json): this one first, one file of rows per page
// or served script, and end.js last. The build splits it into one file per language (i18n-en.js,
// i18n-ja.js, i18n-ko.js: the keys and that language's rows), which is what the page loads.
//
// Each row is [k, en, ja, ko]: `k` is an interface text exactly as the page shows it in Simplified
// Chinese, the others its translations. A text with values is keyed as a pattern with the placeholders
// {0}, {1} ... in the order of the values; the translation uses the same placeholders and may reorder
// them. Short phrases are keyed on their own too, so sentences no row keys can be put together from
// them. A text that must read differently in one place is keyed "<context>\u0004<text>" beside its
// plain row, and that place marks its element `data-i18n-ctx="<context>"` (i18n.js). A page's file adds
// its rows with `I18N_ROWS.push(...)` (the coverage check in tests/ui fails when a Chinese text of a
// page file has no row); end.js turns the rows into the four lists of `I18N_DICT` that i18n.js reads.
const I18N_ROWS = [
  // Sidebar and frame
  ['概览', 'Overview', '概要', '개요'],
  ['模型', 'Models', 'モデル', '모델'],
  // A field that picks the one model to use (the image and canvas forms, the run page's list)
  ['field\u0004模型', 'Model', 'モデル', '모델'],
  ['运行', 'Run', '実行', '실행'],
  ['对话', 'Chat', 'チャット', '채팅'],
  ['画图', 'Image', '画像', '이미지'],
  ['视频', 'Video', '動画', '동영상'],
  ['监测', 'Monitor', 'モニター', '모니터'],
  ['设置', 'Settings', '設定', '설정'],
  ['主导航', 'Main navigation', 'メインナビゲーション', '주 탐색'],
  ['有新版本', 'Update available', '新しいバージョンあり', '새 버전 있음'],
  ['全屏（F11）', 'Full screen (F11)', '全画面（F11）', '전체 화면 (F11)'],
  ['全屏', 'Full screen', '全画面', '전체 화면'],
  ['退出全屏（F11）', 'Exit full screen (F11)', '全画面を終了（F11）', '전체 화면 종료 (F11)'],
  ['退出全屏', 'Exit full screen', '全画面を終了', '전체 화면 종료'],
  ['已全屏，按 F11 或 Esc 退出', 'Full screen on. Press F11 or Esc to exit', '全画面表示中。F11 または Esc で終了', '전체 화면입니다. F11 또는 Esc로 종료'],
  ['无法切换全屏：{0}', 'Cannot switch full screen: {0}', '全画面を切り替えられません：{0}', '전체 화면을 전환할 수 없습니다: {0}'],
  ['收起侧边栏', 'Collapse sidebar', 'サイドバーを折りたたむ', '사이드바 접기'],
  ['展开侧边栏', 'Expand sidebar', 'サイドバーを展開', '사이드바 펼치기'],
  ['收起', 'Collapse', '折りたたむ', '접기'],
  ['松开鼠标，把文件发给模型', 'Drop to send the files to the model', 'ドロップしてファイルをモデルに送信', '놓으면 파일을 모델에 보냅니다'],
  ['已取消', 'Cancelled', 'キャンセルしました', '취소됨'],

  // Number formats
  ['约 {0} tok/s', '~{0} tok/s', '約 {0} tok/s', '약 {0} tok/s'],
  ['不到 1 tok/s', 'Under 1 tok/s', '1 tok/s 未満', '1 tok/s 미만'],

  // Catalog tags
  ['编程', 'Coding', 'コーディング', '코딩'],
  ['看图', 'Vision', '画像理解', '이미지 이해'],
  ['推理', 'Reasoning', '推論', '추론'],

  // Language and theme
  ['跟随系统', 'Follow system', 'システムに従う', '시스템 설정 따르기'],
  ['浅色', 'Light', 'ライト', '라이트'],
  ['深色', 'Dark', 'ダーク', '다크'],
  ['界面语言', 'Interface language', '表示言語', '인터페이스 언어'],
  ['切换后界面会重新加载', 'The interface reloads after switching', '切り替えると画面が再読み込みされます', '전환하면 화면이 다시 로드됩니다'],
  ['外观', 'Appearance', '外観', '모양'],

  // Shared words and sentences used across pages
  ['查看当前时间', 'Check current time', '現在時刻を確認', '현재 시간 확인'],
  ['· 第 {0}/{1} 个文件', '· file {0}/{1}', '· ファイル {0}/{1}', '· 파일 {0}/{1}'],
  ['已经是最新版本', 'Already the latest version', 'すでに最新バージョンです', '이미 최신 버전입니다'],
  ['{0}年{1}月发布', 'Released {1}/{0}', '{0}年{1}月リリース', '{0}년 {1}월 출시'],
  ['点击', 'Click', 'クリック', '클릭'],
  ['点击{0}', 'Click{0}', '{0}をクリック', '{0} 클릭'],
  ['允许', 'Allow', '許可', '허용'],
  ['拒绝', 'Deny', '拒否', '거부'],
];
