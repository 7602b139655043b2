I18N_ROWS.push(
  // Image and video pages: size presets, local quantisations
  ['横屏 480P', 'Landscape 480P', '横長 480P', '가로 480P'],
  ['竖屏 480P', 'Portrait 480P', '縦長 480P', '세로 480P'],
  ['横屏 720P', 'Landscape 720P', '横長 720P', '가로 720P'],
  ['竖屏 720P', 'Portrait 720P', '縦長 720P', '세로 720P'],
  ['本地 · {0}', 'Local · {0}', 'ローカル · {0}', '로컬 · {0}'],
  // Picture viewer
  ['原图没有保存，显示的是缩略图', 'The original was not kept; showing the thumbnail', '元の画像は保存されていないため、サムネイルを表示しています', '원본이 저장되지 않아 썸네일을 표시합니다'],
  ['原图已不在本地', 'The original is no longer on this computer', '元の画像はもうこのコンピューターにありません', '원본이 더 이상 이 컴퓨터에 없습니다'],
  ['适应窗口 / 原始大小（双击图片）', 'Fit window / actual size (double-click the picture)', 'ウィンドウに合わせる / 原寸（画像をダブルクリック）', '창에 맞춤 / 원래 크기(그림 더블클릭)'],
  ['保存图片', 'Save picture', '画像を保存', '그림 저장'],
  ['关闭（Esc）', 'Close (Esc)', '閉じる（Esc）', '닫기(Esc)'],
  ['上一张', 'Previous', '前へ', '이전'],
  ['下一张', 'Next', '次へ', '다음'],
);
