I18N_ROWS.push(
  // Monitor page
  ['系统监测', 'System monitor', 'システムモニター', '시스템 모니터'],
  ['每 2 秒刷新一次，曲线是最近 2 分钟。只读取系统信息，不会改动任何设置。', 'Refreshed every 2 seconds; the curves show the last 2 minutes. Only reads system information and changes no setting.', '2 秒ごとに更新し、グラフは直近 2 分間です。システム情報を読むだけで、設定は変更しません。', '2초마다 새로 고치며 그래프는 최근 2분입니다. 시스템 정보만 읽고 설정은 바꾸지 않습니다.'],
  ['正在读取…', 'Reading…', '読み込み中…', '읽는 중…'],
  ['内存', 'Memory', 'メモリ', '메모리'],
  ['显卡', 'GPU', 'GPU', 'GPU'],
  ['显存', 'Video memory', 'VRAM', 'VRAM'],
  ['显卡 {0}', 'GPU {0}', 'GPU {0}', 'GPU {0}'],
  ['显存 {0}', 'Video memory {0}', 'VRAM {0}', 'VRAM {0}'],
  ['{0} · {1} 线程', '{0} · {1} threads', '{0} · {1} スレッド', '{0} · {1} 스레드'],
  ['这块显卡读不到使用率', 'The use of this GPU cannot be read', 'この GPU の使用率は読み取れません', '이 GPU의 사용률을 읽을 수 없습니다'],
  ['显存快满了：模型可能变慢或出错，可以在「运行」页把上下文调小，或者换小一号的量化。', 'Video memory is almost full: the model may slow down or fail. Lower the context on the Run page, or pick a smaller quantisation.', 'VRAM がほぼ満杯です：モデルが遅くなったりエラーになったりします。「実行」ページでコンテキストを小さくするか、一段小さい量子化に変えてください。', 'VRAM이 거의 찼습니다: 모델이 느려지거나 오류가 날 수 있습니다. "실행" 페이지에서 컨텍스트를 줄이거나 한 단계 작은 양자화로 바꾸세요.'],
  ['内存快满了：关掉不用的程序，或者换小一点的模型。', 'Memory is almost full: close programs you do not need, or pick a smaller model.', 'メモリがほぼ満杯です：使っていないプログラムを閉じるか、小さめのモデルに変えてください。', '메모리가 거의 찼습니다: 쓰지 않는 프로그램을 닫거나 더 작은 모델로 바꾸세요.'],
  ['显卡温度偏高：注意机箱散热，长时间满载可能降频。', 'The GPU is running hot: check the case cooling; long full loads may throttle it.', 'GPU の温度が高めです：ケースの冷却に注意してください。長時間の高負荷でクロックが下がることがあります。', 'GPU 온도가 높습니다: 케이스 냉각을 확인하세요. 오래 풀로드되면 클럭이 낮아질 수 있습니다.'],
  ['正在回答但显卡几乎没在算：模型可能大部分跑在内存里，速度会慢。', 'Answering while the GPU is almost idle: most of the model probably runs in system memory, which is slow.', '回答中なのに GPU がほとんど動いていません：モデルの大部分がメモリ上で動いている可能性があり、遅くなります。', '답변 중인데 GPU가 거의 일하지 않습니다: 모델 대부분이 메모리에서 돌고 있어 느릴 수 있습니다.'],
  ['模型进程', 'Model processes', 'モデルのプロセス', '모델 프로세스'],
  ['进程', 'Process', 'プロセス', '프로세스'],
  ['现在没有运行模型。启动对话模型或画图 / 视频引擎后，这里会显示它们占用的资源。', 'No model is running. Start the chat model or the image / video engine to see what they use here.', '実行中のモデルはありません。チャットモデルや画像 / 動画エンジンを起動すると、使用リソースがここに表示されます。', '실행 중인 모델이 없습니다. 채팅 모델이나 이미지 / 동영상 엔진을 시작하면 사용하는 자원이 여기에 표시됩니다.'],
  // Native process names
  ['对话模型', 'Chat model', 'チャットモデル', '채팅 모델'],
  ['画图 / 视频引擎', 'Image / video engine', '画像 / 動画エンジン', '이미지 / 동영상 엔진'],
);
